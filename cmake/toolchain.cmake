# Compiler warnings, the fast linker and the compiler cache, shared by every target.

add_compile_options(-Wall -Wextra -Wpedantic)
if(QUELMO_WERROR)
  add_compile_options(-Werror)
endif()

find_program(QUELMO_CCACHE ccache)
if(QUELMO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QUELMO_CCACHE}")
endif()

find_program(QUELMO_MOLD mold)
if(QUELMO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# quelmo_add_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its cases discovered when ctest runs.
# Test files keep helpers of their own under the same names, so they are never merged into unity
# batches; libraries are.
function(quelmo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()
