# The wizard's page strip holding hundreds of A4 colour pages: adding cost, writing time, peak memory.
if(TARGET quirelle_app)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  quirelle_bench_program(bench_page_strip SOURCES page_strip_bench.cpp DEPENDS quirelle_app Qt6::Widgets)
endif()
