# The wizard's feeder scan over the scripted scanner: event-loop stalls and sheet-to-page time.
if(TARGET quirelle_fakesane AND TARGET quirelle_gui)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  quirelle_bench_program(bench_scan_gui SOURCES scan_gui_bench.cpp DEPENDS quirelle_acquire quirelle_engine Qt6::Widgets)
  target_compile_definitions(bench_scan_gui PRIVATE QUIRELLE_FAKE_SANE="$<TARGET_FILE:quirelle_fakesane>")
  add_dependencies(bench_scan_gui quirelle_fakesane quirelle_twaindsm)
endif()
