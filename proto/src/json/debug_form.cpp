#include "agent_proto/json/debug_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::json {
namespace {

bool is_escaped_in_debug_form(UChar32 code_point) {
  // Plain space is the only space separator kept as is. Any other space separator, such as
  // no-break space, is escaped.
  if (code_point == ' ') return false;
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_code_point_escape(std::string& out, UChar32 code_point) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\u{%x}", static_cast<unsigned>(code_point));
  out += buffer.data();
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t position = 0;
  while (position < text.size()) {
    // One character at a time: a UTF-8 sequence has at most four bytes.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - position, 4));
    std::int32_t consumed = 0;
    UChar32 code_point = 0;
    // On malformed input U8_NEXT sets code_point negative and still advances, so the loop always
    // moves forward.
    U8_NEXT(bytes + position, consumed, window, code_point);
    const std::size_t start = position;
    position += static_cast<std::size_t>(consumed);
    switch (code_point) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    // A malformed sequence is written as the escaped replacement character U+FFFD, not copied, so
    // the output stays valid UTF-8.
    if (code_point < 0) {
      append_code_point_escape(out, 0xFFFD);
    } else if (is_escaped_in_debug_form(code_point)) {
      append_code_point_escape(out, code_point);
    } else {
      // Other characters are copied as their original bytes.
      out.append(text.substr(start, position - start));
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const Json& values) {
  // A non-array falls back to the tagged form, so any value may be passed.
  if (!values.is_array()) return debug_form(values);
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_form(value);
  }
  out += ']';
  return out;
}

std::string debug_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "Null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "Number(" + dump(value) + ")";
    case Json::value_t::string:
      return "String(" + debug_quoted(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array:
      return "Array " + debug_list(value);
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(key);
        out += ": ";
        out += debug_form(member);
      }
      out += '}';
      return out;
    }
    case Json::value_t::binary:
      break;
  }
  // Binary values have no tagged form and are shown as dump writes them.
  return dump(value);
}

}  // namespace agent_proto::json
