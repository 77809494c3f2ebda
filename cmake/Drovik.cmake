# Project-wide helpers: one static library per folder, one test binary per suite.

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
    target_compile_options(drovik_${name} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
endfunction()

# drovik_test(<name> SOURCES ... [DEPS ...])
# Creates the GoogleTest binary <name>_tests and registers its cases with CTest.
function(drovik_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  # The test dev fee settings come first so the shipped ones stay unused.
  add_executable(${name}_tests ${A_SOURCES} $<TARGET_OBJECTS:drovik_devfee_test_settings>)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "DROVIK_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
