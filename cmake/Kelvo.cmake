# Shared build rules: warnings, sanitizers and small helpers for libraries, programs,
# tests, benchmarks and fuzz targets.

add_library(kelvo_options INTERFACE)
target_compile_options(kelvo_options INTERFACE -Wall -Wextra)
# Warnings are errors in CI. The choice is made once per build folder, so that running the same
# folder with and without CI set does not rebuild everything.
if(NOT DEFINED KELVO_WERROR)
  if(DEFINED ENV{CI})
    set(_kelvo_werror ON)
  else()
    set(_kelvo_werror OFF)
  endif()
  set(KELVO_WERROR ${_kelvo_werror} CACHE BOOL "Treat warnings as errors")
endif()
if(KELVO_WERROR)
  target_compile_options(kelvo_options INTERFACE -Werror)
endif()
target_include_directories(kelvo_options INTERFACE ${PROJECT_SOURCE_DIR})

if(KELVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer (dev.sh test --tsan builds the threaded relay and client-link tests with it).
if(KELVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KELVO_FUZZ)
  # Undefined behaviour stops the run like a crash does, so the fuzzer saves a reproducer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# kelvo_library(<name> SOURCES ... [DEPS ...]) - a static library of one folder.
function(kelvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC kelvo_options ${A_DEPS})
endfunction()

# kelvo_program(<name> SOURCES ... [DEPS ...]) - a program in build/bin.
function(kelvo_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${A_DEPS})
endfunction()

# kelvo_test(<name> LABEL unit|integration|e2e SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest program registered as one CTest test with its label.
function(kelvo_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# kelvo_bench(<name> SOURCES ... [DEPS ...]) - a Google Benchmark program in build/bench.
function(kelvo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kelvo_fuzz(<name> SOURCES ... [DEPS ...]) - a libFuzzer target in build/fuzz (clang only).
function(kelvo_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KELVO_FUZZ_TARGETS ${name})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt; folders without one
# are searched further down (tests/client/net, bench/relay, ...).
function(kelvo_add_subfolders)
  set(base ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(base ${ARGV0})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${base}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        kelvo_add_subfolders(${child})
      endif()
    endif()
  endforeach()
endfunction()
