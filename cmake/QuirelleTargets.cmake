# Shared compile settings for the project's own targets.

set(QUIRELLE_WARNINGS -Wall -Wextra)
if(QUIRELLE_WERROR)
  list(APPEND QUIRELLE_WARNINGS -Werror)
endif()

if(QUIRELLE_FUZZ)
  # Coverage for the engine; the fuzz programs themselves link the fuzzer runtime.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUIRELLE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QUIRELLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quirelle_library(<name> SOURCES ... [DEPENDS ...]): one static library per subsystem folder,
# included relative to the repository root.
function(quirelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUIRELLE_WARNINGS})
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# quirelle_test(<name> SOURCES ... DEPENDS ... [LABELS ...] [TIMEOUT seconds] [LONG_TESTS filter]):
# a GoogleTest program under CTest. Each test gets a time limit (default 300 s), so a test that
# hangs fails instead of holding the run; tests that reach scanners or cameras give a shorter one.
# LONG_TESTS (a gtest filter) names tests that are slow for other reasons (whole test suites, many
# documents, text recognition), above all in the sanitizer build on a busy machine: they get 900 s.
function(quirelle_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LONG_TESTS" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUIRELLE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main quirelle_testsupport)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(filter "*")
  if(ARG_LONG_TESTS)
    set(filter "-${ARG_LONG_TESTS}")
    gtest_discover_tests(${name}
      TEST_FILTER "${ARG_LONG_TESTS}"
      TEST_LIST ${name}_LONG_TESTS
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "QUIRELLE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 900
      DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name}
    TEST_FILTER "${filter}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "QUIRELLE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quirelle_folder_library(<name> <folder> [PUBLIC <deps>...] [PRIVATE <deps>...]): the static
# library of one folder, built from every .cpp file directly in it. PUBLIC dependencies are those
# the folder's headers include; PRIVATE ones only its sources use. A folder without sources gets an
# empty library.
function(quirelle_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUIRELLE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
