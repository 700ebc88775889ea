# Compiler warnings, threads, the fast linker, the compiler cache and precompiled headers, shared
# by every target.

add_compile_options(-Wall -Wextra -Wpedantic)
if(QUELMO_WERROR)
  add_compile_options(-Werror)
endif()
# Every unit is compiled for threads, so that all of them agree with the precompiled headers.
add_compile_options(-pthread)

# The compiler's memory: GCC allocates its trees in pages of its own and collects them whenever the
# heap has grown by a share of its size since the last collection, starting from a floor that it
# sets at 128 MB at most; a unit of this project (Asio, the codec's templates, a unity batch) grows
# to 0.3-2 GB, so the compiler collects time and again. A higher floor (QUELMO_GCC_MIN_HEAP, in kB)
# spares most of those collections, and glibc's malloc backed by transparent huge pages
# (GLIBC_TUNABLES=glibc.malloc.hugetlb=1, taken by every compile through the launcher below)
# spares page faults. Neither changes the code produced; together they take up to a fifth off
# the CPU time of a large unit, for a peak memory that grows by at most the floor. Set the floor
# to 0 to keep GCC's own.
set(QUELMO_GCC_MIN_HEAP 1048576 CACHE STRING
    "GCC's heap floor before it first collects, in kB (0: GCC's own)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND QUELMO_GCC_MIN_HEAP GREATER 0)
  add_compile_options(--param=ggc-min-heapsize=${QUELMO_GCC_MIN_HEAP})
endif()

# Every compile runs through `env` with the malloc setting, then the compiler cache where there is
# one (or a launcher given with -DCMAKE_CXX_COMPILER_LAUNCHER, which takes the cache's place). The
# cache is told to trust precompiled headers (it cannot see their macros and time stamps); without
# that it would compile every unit that uses one afresh.
find_program(QUELMO_CCACHE ccache)
set(quelmo_launcher env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND quelmo_launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
elseif(QUELMO_CCACHE)
  list(APPEND quelmo_launcher CCACHE_SLOPPINESS=pch_defines,time_macros "${QUELMO_CCACHE}")
endif()
# A variable of the directory, over the cache entry of that name, so that configuring again does
# not stack the settings.
set(CMAKE_CXX_COMPILER_LAUNCHER ${quelmo_launcher})

find_program(QUELMO_MOLD mold)
if(QUELMO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# quelmo_add_test(<name> SOURCES ... LIBS ... [COST seconds]): one GoogleTest binary, its suites
# registered with CTest when CTest runs (test_suites.cmake): one CTest test per suite, named after
# the binary and the suite (`cli/StartDrainTest` for agent_cli_tests), so `ctest -R` picks
# suites and the binary's --gtest_filter picks single cases.
# Where the build merges files into unity batches (the ci preset), test files are merged too, so a
# batch pays the fixed cost of a unit (the precompiled headers, the templates every unit
# instantiates, GoogleTest) once for all its files. The files of one test target share unity
# batches, so their file-local helpers, fixtures and constants (anonymous namespace) need names
# that no other test file of the target gives to something else in the same namespace.
# COST gives its suites a cost (seconds, a guess) for ctest to start them early while it has no
# measured cost of its own, as on a clean clone: the binaries whose suites run long.
function(quelmo_add_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)

  string(REGEX REPLACE "^agent_" "" prefix "${name}")
  string(REGEX REPLACE "_tests$" "" prefix "${prefix}")
  set(executable "$<TARGET_FILE:${name}>")
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  # Lists the suites again whenever the binary, the listing script or this file is newer than the
  # last listing.
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[${executable}]==])
  if(NOT EXISTS [==[${suites_file}]==] OR
     NOT [==[${suites_file}]==] IS_NEWER_THAN [==[${executable}]==] OR
     NOT [==[${suites_file}]==] IS_NEWER_THAN [==[${QUELMO_TEST_SUITES_SCRIPT}]==] OR
     NOT [==[${suites_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${QUELMO_TEST_SUITES_SCRIPT}]==])
    quelmo_write_suite_tests(
      EXECUTABLE [==[${executable}]==]
      PREFIX [==[${prefix}]==]
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      OUTPUT [==[${suites_file}]==]
      TIMEOUT 120
      COST [==[${ARG_COST}]==])
  endif()
  include([==[${suites_file}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

set(QUELMO_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/json_header.cmake)
