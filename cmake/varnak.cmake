# Helpers shared by every package's CMakeLists.txt.
#
#   varnak_module(<package> <module> [LINKS <targets>...])
#     One SHARED library `varnak_<module>` built from src/varnak/<package>/<module>.cpp.
#     LINKS lists exactly the varnak modules (and external targets) it uses; they are
#     public, so a module re-exports what its header exposes.
#
#   varnak_program(<name> <source> [LINKS <targets>...])
#     An executable `varnak-<name>`.
#
#   varnak_test(<name> SOURCES <files>... [LINKS <targets>...])
#     A GoogleTest executable `test_<name>` registered with CTest.

set(VARNAK_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

function(varnak_module package module)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  add_library(varnak_${module} SHARED ${VARNAK_SRC_ROOT}/varnak/${package}/${module}.cpp)
  target_include_directories(varnak_${module} PUBLIC ${VARNAK_SRC_ROOT})
  target_link_libraries(varnak_${module} PUBLIC ${ARG_LINKS})
  target_compile_options(varnak_${module} PRIVATE -Wall -Wextra)
endfunction()

function(varnak_program name source)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  add_executable(varnak-${name} ${source})
  target_include_directories(varnak-${name} PRIVATE ${VARNAK_SRC_ROOT})
  target_link_libraries(varnak-${name} PRIVATE ${ARG_LINKS})
  target_compile_options(varnak-${name} PRIVATE -Wall -Wextra)
  # Programs sit at the top of the build tree: build/varnak-<name>.
  set_target_properties(varnak-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

function(varnak_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  # The sanitizer configuration (cmake/sanitize.cmake) registers only the tests it lists, with
  # the sanitizers' run-time settings; the others stay defined but are not built or run.
  set(registered TRUE)
  if(VARNAK_SANITIZE)
    if(test_${name} IN_LIST VARNAK_SANITIZE_TESTS)
      list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/tests/sanitize/options.cpp)
    else()
      set(registered FALSE)
    endif()
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  if(NOT registered)
    set_target_properties(test_${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_include_directories(test_${name} PRIVATE ${VARNAK_SRC_ROOT} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_LINKS} varnak_testsupport GTest::gtest GTest::gtest_main)
  if(NOT registered)
    return()
  endif()
  # ctest runs eight tests at once (make test); two tensor-library threads each keep a 16-core
  # machine busy without oversubscribing it (eight tests of eight threads each spin-wait for
  # each other's cores). The programs the tests start, and Python's torch, inherit the setting.
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 900 ENVIRONMENT "OMP_NUM_THREADS=2")
endfunction()
