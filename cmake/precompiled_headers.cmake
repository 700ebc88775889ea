# Precompiled headers: the standard library, nlohmann/json and the record codec's public headers,
# which nearly every unit includes, are parsed once per build instead of once per unit. Test
# targets get the same set with GoogleTest added.
#
# Nothing needs to be called per target: at the end of the configuration every C++ target of
# the project that reaches agent_proto through its links (libraries, tests, test support
# libraries, benchmarks, programs) reuses one of two shared headers, the one with GoogleTest when
# the target reaches GTest::gtest. A target that should not take one sets the target property
# QUELMO_PCH to OFF. -DQUELMO_PCH=OFF turns them off for a whole build (to check that every file
# includes what it uses).
#
# A shared header serves a target only where the compile flags agree. The macros defined for the
# shared header (none; GTEST_HAS_PTHREAD for tests) must be defined alike for the target, and a
# macro the target defines beyond them must not be one that the precompiled headers test (a
# JSON_ or GTEST_ setting, _REENTRANT): GCC refuses such a header, and -Winvalid-pch makes that
# an error. For that reason every unit is compiled with -pthread (toolchain.cmake).

option(QUELMO_PCH "Precompile the headers that nearly every unit includes" ON)

set(QUELMO_PCH_HEADERS
  <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <expected> <filesystem> <functional>
  <limits> <map> <memory> <optional> <set> <span> <string> <string_view> <system_error> <tuple>
  <type_traits> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  [["agent_proto/json/json.hpp"]]
  [["agent_proto/json/read_error.hpp"]]
  [["agent_proto/json/text_reader.hpp"]]
  [["agent_proto/json/text_writer.hpp"]]
  [["agent_proto/encoding/codec.hpp"]]
  [["agent_proto/encoding/record.hpp"]]
  [["agent_proto/encoding/record_impl.hpp"]]
  [["agent_proto/encoding/unit_enum.hpp"]]
  [["agent_proto/error/framework_error.hpp"]])

set(QUELMO_TEST_PCH_HEADERS ${QUELMO_PCH_HEADERS} <gtest/gtest.h>)

# Sets `out` to TRUE when `target` reaches `wanted` through its own links and the usage
# requirements of the targets it links (link-only dependencies do not count).
function(quelmo_reaches target wanted out)
  set(seen "")
  set(pending "${target}")
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    set(links "")
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      if(link AND NOT link MATCHES "^\\$<")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every buildsystem target defined in `dir` and below.
function(quelmo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quelmo_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Makes the two shared headers and gives each target its own; run once, after every target
# exists.
function(quelmo_precompile_headers)
  if(NOT QUELMO_PCH OR NOT TARGET agent_proto)
    return()
  endif()
  set(pch_dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  add_library(quelmo_pch STATIC ${pch_dir}/pch.cpp)
  target_link_libraries(quelmo_pch PRIVATE agent_proto)
  target_precompile_headers(quelmo_pch PRIVATE ${QUELMO_PCH_HEADERS})
  set_target_properties(quelmo_pch PROPERTIES QUELMO_PCH OFF UNITY_BUILD OFF)
  set(donors quelmo_pch)
  if(TARGET GTest::gtest)
    add_library(quelmo_test_pch STATIC ${pch_dir}/pch.cpp)
    target_link_libraries(quelmo_test_pch PRIVATE agent_proto GTest::gtest)
    target_precompile_headers(quelmo_test_pch PRIVATE ${QUELMO_TEST_PCH_HEADERS})
    set_target_properties(quelmo_test_pch PROPERTIES QUELMO_PCH OFF UNITY_BUILD OFF)
    list(APPEND donors quelmo_test_pch)
  endif()

  quelmo_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(wanted ${target} QUELMO_PCH)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$"
       OR (NOT wanted AND NOT wanted STREQUAL "wanted-NOTFOUND"))
      continue()
    endif()
    quelmo_reaches(${target} agent_proto uses_proto)
    if(NOT uses_proto)
      continue()
    endif()
    quelmo_reaches(${target} GTest::gtest uses_gtest)
    if(uses_gtest AND TARGET quelmo_test_pch)
      target_precompile_headers(${target} REUSE_FROM quelmo_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM quelmo_pch)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quelmo_precompile_headers)
