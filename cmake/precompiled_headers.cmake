# Precompiled headers: the headers that nearly every unit includes are parsed once per build
# instead of once per unit. A target's set is made of layers, each taken when the target reaches
# the library the layer's headers belong to through its links:
#   - the standard library (always);
#   - nlohmann/json and the record codec's public headers, for targets that reach agent_proto;
#   - the parts of Asio that coroutine code includes, for targets that reach quelmo_asio;
#   - GoogleTest, for targets that reach GTest::gtest.
# Every combination in use is built once, by a target of its own (quelmo_pch_...), and the
# targets with that combination reuse it.
#
# Nothing needs to be called per target: at the end of the configuration every C++ target of
# the project that reaches agent_proto or quelmo_asio (libraries, tests, test support libraries,
# benchmarks, programs) gets its set. A target that should not take one sets the target property
# QUELMO_PCH to OFF. -DQUELMO_PCH=OFF turns them off for a whole build (to check that every file
# includes what it uses).
#
# A shared header serves a target only where the compile flags agree. The macros defined for the
# shared header (those of the layers' libraries: Asio's separate compilation, GoogleTest's
# threads) are defined alike for the target, and a macro the target defines beyond them must not
# be one that the precompiled headers test (a JSON_, BOOST_ASIO_ or GTEST_ setting, _REENTRANT):
# GCC refuses such a header, and -Winvalid-pch makes that an error. For that reason every unit is
# compiled with -pthread (toolchain.cmake).

option(QUELMO_PCH "Precompile the headers that nearly every unit includes" ON)

set(QUELMO_PCH_STD_HEADERS
  <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <expected> <filesystem> <functional>
  <limits> <map> <memory> <optional> <set> <span> <string> <string_view> <system_error> <tuple>
  <type_traits> <unordered_map> <utility> <variant> <vector>)

set(QUELMO_PCH_PROTO_HEADERS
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

set(QUELMO_PCH_ASIO_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

set(QUELMO_PCH_TEST_HEADERS <gtest/gtest.h>)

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

# The target that builds the shared header for one combination of layers (each TRUE or FALSE),
# made on first use; its name in `out`.
function(quelmo_pch_donor proto asio test out)
  set(name quelmo_pch)
  set(headers ${QUELMO_PCH_STD_HEADERS})
  set(links "")
  if(proto)
    string(APPEND name _proto)
    list(APPEND headers ${QUELMO_PCH_PROTO_HEADERS})
    list(APPEND links agent_proto)
  endif()
  if(asio)
    string(APPEND name _asio)
    list(APPEND headers ${QUELMO_PCH_ASIO_HEADERS})
    list(APPEND links quelmo_asio)
  endif()
  if(test)
    string(APPEND name _test)
    list(APPEND headers ${QUELMO_PCH_TEST_HEADERS})
    list(APPEND links GTest::gtest)
  endif()
  if(NOT TARGET ${name})
    add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(${name} PRIVATE ${links})
    target_precompile_headers(${name} PRIVATE ${headers})
    set_target_properties(${name} PROPERTIES QUELMO_PCH OFF UNITY_BUILD OFF)
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Gives each target its shared header; run once, after every target exists.
function(quelmo_precompile_headers)
  if(NOT QUELMO_PCH)
    return()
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
    quelmo_reaches(${target} quelmo_asio uses_asio)
    if(NOT uses_proto AND NOT uses_asio)
      continue()
    endif()
    quelmo_reaches(${target} GTest::gtest uses_test)
    quelmo_pch_donor(${uses_proto} ${uses_asio} ${uses_test} donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quelmo_precompile_headers)
