# Compiler warnings, threads, the fast linker, the compiler cache and precompiled headers, shared
# by every target.

add_compile_options(-Wall -Wextra -Wpedantic)
if(QUELMO_WERROR)
  add_compile_options(-Werror)
endif()
# Every unit is compiled for threads, so that all of them agree with the precompiled headers.
add_compile_options(-pthread)

# The cache is told to trust precompiled headers (it cannot see their macros and time stamps);
# without that it would compile every unit that uses one afresh.
find_program(QUELMO_CCACHE ccache)
if(QUELMO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros
                                  "${QUELMO_CCACHE}")
endif()

find_program(QUELMO_MOLD mold)
if(QUELMO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# quelmo_add_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its cases discovered when ctest runs.
# Where the build merges files into unity batches (the ci preset), test files are merged too, so a
# batch pays the fixed cost of a unit (the precompiled headers, the templates every unit
# instantiates, GoogleTest) once for all its files. The files of one test target share unity
# batches, so their file-local helpers, fixtures and constants (anonymous namespace) need names
# that no other test file of the target gives to something else in the same namespace.
function(quelmo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)
