# Native test helpers: GoogleTest executables, benchmarks, fuzz targets and the Wine/Xvfb fixtures.
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

# Where the Windows build's outputs (setup.exe, Windows-side test programs) are found.
set(BW_WINDOWS_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/windows" CACHE PATH "the Windows (mingw-w64) build tree")
set(BW_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "the shared folder beside the clone (test data)")
set(BW_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(BW_XVFB_DISPLAY ":97" CACHE STRING "the X display the window tests use")

# bw_add_test_program(<name> SOURCES ... LIBS ...): a GoogleTest program that knows where the
# sources, the shared test data and the Windows build are.
function(bw_add_test_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BW_SHARED_DIR="${BW_SHARED_DIR}"
    BW_WINDOWS_BUILD_DIR="${BW_WINDOWS_BUILD_DIR}")
endfunction()

# bw_add_unit_tests(<name> SOURCES ... LIBS ...): one GoogleTest executable, each case a CTest test.
function(bw_add_unit_tests name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT arg_SOURCES)
    return()
  endif()
  bw_add_test_program(${name} SOURCES ${arg_SOURCES} LIBS ${arg_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# bw_add_benchmarks(<dir>... LIBS ...): one program per *_bench.cpp file (not run by CTest).
function(bw_add_benchmarks)
  cmake_parse_arguments(arg "" "" "DIRS;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  bw_collect_kind(files bench ${arg_DIRS})
  foreach(file IN LISTS files)
    get_filename_component(stem "${file}" NAME_WE)
    add_executable(${stem} "${file}")
    target_link_libraries(${stem} PRIVATE ${arg_LIBS} benchmark::benchmark)
    target_compile_definitions(${stem} PRIVATE BW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BW_WINDOWS_BUILD_DIR="${BW_WINDOWS_BUILD_DIR}")
  endforeach()
endfunction()

# Fuzz builds (BW_FUZZ=ON, the `fuzz` preset): every target gets the sanitizers and libFuzzer's
# coverage instrumentation, so that the fuzzers also see into the libraries they call.
if(BW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "BW_FUZZ needs clang 16 or later (Debian: clang-16 libclang-rt-16-dev); use the fuzz preset")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts reports the full C++20 level; clang
  # implements what it needs from version 16 on but reports that level only later.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# bw_add_fuzzers(DIRS ... LIBS ...): one libFuzzer program per *_fuzz.cpp file, with BW_FUZZ=ON (clang),
# each a dependency of the `fuzzers` target.
function(bw_add_fuzzers)
  cmake_parse_arguments(arg "" "" "DIRS;LIBS" ${ARGN})
  if(NOT BW_FUZZ)
    return()
  endif()
  bw_collect_kind(files fuzz ${arg_DIRS})
  foreach(file IN LISTS files)
    get_filename_component(stem "${file}" NAME_WE)
    add_executable(${stem} "${file}")
    target_link_libraries(${stem} PRIVATE ${arg_LIBS})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${stem})
  endforeach()
endfunction()

# Wine: one throwaway prefix per build tree, created once per test run by a fixture; a persistent
# wineserver keeps each process start fast; the cleanup fixture stops it. Xvfb likewise.
set(BW_WINE_ENV
  "WINEPREFIX=${BW_WINE_PREFIX}"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=mscoree,mshtml="
  "BW_WINDOWS_BUILD_DIR=${BW_WINDOWS_BUILD_DIR}")
add_test(NAME wine_prefix_setup COMMAND "${CMAKE_SOURCE_DIR}/tests/wine/prefix.sh" setup "${BW_WINE_PREFIX}")
add_test(NAME wine_prefix_cleanup COMMAND "${CMAKE_SOURCE_DIR}/tests/wine/prefix.sh" cleanup "${BW_WINE_PREFIX}")
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine LABELS wine)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine LABELS wine)
add_test(NAME xvfb_start COMMAND "${CMAKE_SOURCE_DIR}/tests/wine/xvfb.sh" start "${BW_XVFB_DISPLAY}" "${CMAKE_BINARY_DIR}/xvfb.pid")
add_test(NAME xvfb_stop COMMAND "${CMAKE_SOURCE_DIR}/tests/wine/xvfb.sh" stop "${BW_XVFB_DISPLAY}" "${CMAKE_BINARY_DIR}/xvfb.pid")
set_tests_properties(xvfb_start PROPERTIES FIXTURES_SETUP xvfb LABELS wine)
set_tests_properties(xvfb_stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS wine)

# bw_add_wine_tests(<name> SOURCES ... LIBS ... [DISPLAY] [LOCKS ...] [ENV ...]): a native GoogleTest
# executable whose cases drive Windows programs under Wine, registered as one CTest test
# (gtest_discover_tests would flatten the fixture and environment lists). Every Wine test gets the
# Xvfb display: the first Wine process of a session starts Wine's desktop, and a desktop started
# without a display leaves later windows without one. With DISPLAY the test also runs alone on the
# screen (its windows share it). LOCKS names further resources it must not share; ENV adds variables.
function(bw_add_wine_tests name)
  cmake_parse_arguments(arg "DISPLAY" "" "SOURCES;LIBS;LOCKS;ENV" ${ARGN})
  bw_add_test_program(${name} SOURCES ${arg_SOURCES} LIBS ${arg_LIBS})
  set(env ${BW_WINE_ENV} "DISPLAY=${BW_XVFB_DISPLAY}" ${arg_ENV})
  set(fixtures wine xvfb)
  set(locks ${arg_LOCKS})
  if(arg_DISPLAY)
    list(APPEND locks xdisplay)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS wine FIXTURES_REQUIRED "${fixtures}" ENVIRONMENT "${env}" TIMEOUT 900)
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()
