# Project-wide helpers: one static library per folder, one test binary per suite.

# Precompiled headers: the standard library, fmt, nlohmann/json and the core of
# Boost.Asio (and GoogleTest for the suites) are parsed once per build tree
# instead of once per source. A compiler cache cannot serve sources that use
# them, so they are on by default only when no cache serves the build (a cold
# CI run, CCACHE_DISABLE=1).
# Unity units likewise: with a cache, a few sources to a unit keep the rebuild
# after a change small; without one, a library or suite compiled as one unit
# makes each template instance it shares once (a fifth less work in a
# sanitizer tree, where unoptimised code emits every instance it uses).
if(CCACHE_PROGRAM AND NOT "$ENV{CCACHE_DISABLE}")
  set(_pch_default OFF)
  set(_unity_default 6)
  set(_test_unity_default 8)
else()
  set(_pch_default ON)
  set(_unity_default 0)
  set(_test_unity_default 0)
endif()
option(DROVIK_PCH "Precompile the common third-party headers" ${_pch_default})

set(DROVIK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/steady_timer.hpp>)

# drovik_pch_base(<target> [headers...]): the target whose precompiled header
# the others reuse; every such target shares the project's compile flags.
function(drovik_pch_base target)
  add_library(${target} STATIC "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
  target_link_libraries(${target} PRIVATE drovik::asio fmt::fmt nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${target} PRIVATE ${DROVIK_PCH_HEADERS})
endfunction()

# Adds every directory below `root` that holds a CMakeLists.txt (except src/main,
# which the top level adds last).
function(drovik_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    if(NOT dir STREQUAL "${PROJECT_SOURCE_DIR}/src/main")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# GCC takes a source included into a unit for a header, and warns of every
# coroutine frame or class holding a type from the source's anonymous namespace.
function(drovik_unity_warnings target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

set(DROVIK_UNITY_BATCH_SIZE ${_unity_default} CACHE STRING
    "Sources of a library compiled to one unit (0: all)")
set(DROVIK_TEST_UNITY_BATCH_SIZE ${_test_unity_default} CACHE STRING
    "Sources of a suite compiled to one unit (0: all)")
# Flags for the hash libraries only: a tree built unoptimised, to compile
# sooner, keeps the hashing that every mining test runs quick.
set(DROVIK_HASHING_FLAGS "" CACHE STRING "Compile flags added to the hash libraries")

# drovik_library(<name> SOURCES ... [DEPS ...] [HASHING])
# Creates the static library drovik_<name>. HASHING marks code whose results
# must not depend on floating-point contraction.
function(drovik_library name)
  cmake_parse_arguments(A "HASHING" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()  # a folder whose first sources have not landed yet
  endif()
  add_library(drovik_${name} STATIC ${A_SOURCES})
  target_include_directories(drovik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(drovik_${name} PUBLIC ${A_DEPS})
  if(A_HASHING)
    # Per-file instruction-set flags: these sources stay units of their own.
    target_compile_options(drovik_${name} PRIVATE -ffp-contract=off -fno-fast-math
                                                   ${DROVIK_HASHING_FLAGS})
    return()
  endif()
  # A folder's sources share most template instances (coroutines, Asio,
  # nlohmann/json): compiled together, each instance is made once per unit.
  # File-local names must therefore differ across a folder's sources.
  set_target_properties(drovik_${name} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${DROVIK_UNITY_BATCH_SIZE})
  drovik_unity_warnings(drovik_${name})
  if(DROVIK_PCH)
    target_link_libraries(drovik_${name} PRIVATE drovik::asio fmt::fmt)  # the header's macros
    target_precompile_headers(drovik_${name} REUSE_FROM drovik_pch)
  endif()
endfunction()

# drovik_test_runs(<suite target> <target>...): the suite's binary tests run
# these (the test program, back-end modules), so they build with it; a tree
# that runs none of those tests (DROVIK_TEST_PROGRAMS off) leaves them out.
function(drovik_test_runs suite)
  if(TARGET ${suite} AND DROVIK_TEST_PROGRAMS)
    add_dependencies(${suite} ${ARGN})
  endif()
endfunction()

# drovik_tests_alone(<suite target> <test name>...): CTest runs these of the
# suite's tests with no other beside them. For tests whose program and fake
# peer need the processor for a call's time limit (answers of tens of
# megabytes): beside a suite's other tests on a loaded machine, the peer would
# answer past it. Names as CTest lists them: read after the suite's
# discovered tests are defined.
function(drovik_tests_alone suite)
  if(NOT TARGET ${suite})
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${suite}_alone.cmake")
  set(text "")
  foreach(name IN LISTS ARGN)
    string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE "${file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# drovik_test(<name> SOURCES ... [DEPS ...] [PROPERTIES <name> <value> ...])
# Creates the GoogleTest binary <name>_tests and registers its cases with CTest,
# each with the given test properties besides the environment.
function(drovik_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  # The test dev fee settings come first so the shipped ones stay unused.
  add_executable(${name}_tests ${A_SOURCES} $<TARGET_OBJECTS:drovik_devfee_test_settings>)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # A suite's files share most of their template instances (coroutines, Asio,
  # GoogleTest): compiled together, each instance is made once per unit.
  # File-local names must therefore differ across a suite's files; sources of
  # the program compiled into a suite stay units of their own.
  set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${DROVIK_TEST_UNITY_BATCH_SIZE})
  drovik_unity_warnings(${name}_tests)
  foreach(source IN LISTS A_SOURCES)
    if(source MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(DROVIK_PCH)
    target_link_libraries(${name}_tests PRIVATE drovik::asio fmt::fmt)  # the header's macros
    target_precompile_headers(${name}_tests REUSE_FROM drovik_test_pch)
  endif()
  # CTest names are GoogleTest's own: a parameter's printed value would add
  # its bytes, addresses among them, and names would change with every run.
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "DROVIK_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}"
                                  ${A_PROPERTIES})
endfunction()
