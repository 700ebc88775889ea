# nlohmann/json defines its two user-defined literals (`_json`, `_json_pointer`) as inline
# functions whose bodies call the JSON parser and the JSON pointer parser. GCC instantiates every
# template such a body uses at the end of each unit that includes the header, whether the unit
# uses the literal or not: the whole parser, in every unit. That is about two thirds of what an
# empty unit including the library costs to compile (precompiled headers do not help: the
# instantiations happen at the end of the unit that uses the header). The project uses neither
# literal.
#
# quelmo_json_header(<target>) writes, at configure time, a copy of the installed json.hpp in
# which the two literals are declared but not defined, and puts it before the installed header on
# the target's public include path (as a system header, like the installed one). Everything else
# is the installed library, its other headers included from where they are installed. A use of
# either literal fails to link. When the installed header does not hold the two definitions in
# the expected words (another release of the library), the installed header is used as it is.

function(quelmo_json_header target)
  get_target_property(dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  set(installed "")
  foreach(dir IN LISTS dirs)
    if(EXISTS "${dir}/nlohmann/json.hpp")
      set(installed "${dir}/nlohmann/json.hpp")
      break()
    endif()
  endforeach()
  if(NOT installed)
    message(STATUS "nlohmann/json.hpp not found in ${dirs}: the installed JSON header is used as it is")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${installed}")

  file(READ "${installed}" text)
  set(json_literal
    "inline nlohmann::json operator \"\" _json(const char* s, std::size_t n)\n{\n    return nlohmann::json::parse(s, s + n);\n}")
  set(pointer_literal
    "inline nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n)\n{\n    return nlohmann::json::json_pointer(std::string(s, n));\n}")
  foreach(definition IN ITEMS "${json_literal}" "${pointer_literal}")
    string(FIND "${text}" "${definition}" at)
    if(at EQUAL -1)
      message(STATUS "${installed} does not define its literals as expected: the installed JSON header is used as it is")
      return()
    endif()
    # The declaration: the definition's first line, ended where its body began.
    string(FIND "${definition}" "\n" end)
    string(SUBSTRING "${definition}" 0 ${end} declaration)
    string(REPLACE "${definition}" "${declaration};" text "${text}")
  endforeach()

  set(out_dir "${CMAKE_BINARY_DIR}/json_header")
  set(header "// Written by cmake/json_header.cmake from ${installed}, without the bodies of its two literals.\n${text}")
  set(old "")
  if(EXISTS "${out_dir}/nlohmann/json.hpp")
    file(READ "${out_dir}/nlohmann/json.hpp" old)
  endif()
  # Written only when it changes, so that a new configuration does not rebuild everything.
  if(NOT old STREQUAL header)
    file(WRITE "${out_dir}/nlohmann/json.hpp" "${header}")
  endif()
  target_include_directories(${target} SYSTEM BEFORE PUBLIC "$<BUILD_INTERFACE:${out_dir}>")
endfunction()
