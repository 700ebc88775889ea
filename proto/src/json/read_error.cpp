/*
 * Builds the messages of JSON read errors. Unexpected describes the value that was found, and
 * ReadError's factories join that description with what was expected. text() appends a line and
 * column when a position is set. Helpers format numbers, hex digits, lists of allowed names and
 * debug-quoted strings. At the end, the expected results used by the readers are instantiated in
 * this unit.
 */
#include "agent_proto/json/read_error.hpp"

#include <charconv>
#include <cstdint>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/printable.hpp"
#include "agent_proto/text/utf8.hpp"

namespace agent_proto::json {
namespace {

void append_number(std::string& out, auto value) {
  // Twenty-four bytes hold the longest 64-bit value: twenty digits plus a minus sign.
  char buffer[24];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

constexpr char kHex[] = "0123456789abcdef";

// Lower-case hexadecimal digits without padding.
void append_hex(std::string& out, std::uint32_t value) {
  // Eight digits cover any 32-bit value. Digits are produced lowest first and then pushed in
  // reverse, and the do loop writes zero as a single 0. Example: 0x1f yields f, 1, then "1f".
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

std::string with_found(std::string_view head, const Unexpected& found, std::string_view expected) {
  std::string message(head);
  message.append(found.describe());
  message.append(", expected ");
  message.append(expected);
  return message;
}

}  // namespace

// A non-negative signed integer is described as unsigned, so 5 reads the same however it is held.
// Binary counts as a sequence, and null or discarded fall through to null().
Unexpected Unexpected::of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return of_bool(value.get_ref<const Json::boolean_t&>());
    case Json::value_t::number_unsigned:
      return of_unsigned(value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer: {
      const auto v = value.get_ref<const Json::number_integer_t&>();
      return v < 0 ? of_signed(v) : of_unsigned(static_cast<std::uint64_t>(v));
    }
    case Json::value_t::number_float:
      return of_float(value.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      return of_string(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return sequence();
    case Json::value_t::object:
      return map();
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return null();
}

// Example: unsigned 5 gives integer `5`, and the string a"b gives string "a\"b".
std::string Unexpected::describe() const {
  std::string out;
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      out = "integer `";
      append_number(out, unsigned_integer);
      out.push_back('`');
      return out;
    case Kind::signed_integer:
      out = "integer `";
      append_number(out, signed_integer);
      out.push_back('`');
      return out;
    case Kind::floating:
      return "floating point `" + format_double(floating) + "`";
    case Kind::string:
      return "string " + quote_debug(string);
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::other:
      return std::string(string);
  }
  return out;
}

// Drops the value and keeps only its kind as other text; for example, integer `5` becomes integer.
// Sequence and map carry no content, so they map to themselves.
Unexpected Unexpected::without_content() const {
  switch (kind) {
    case Kind::null:
      return other("null");
    case Kind::boolean:
      return other("boolean");
    case Kind::unsigned_integer:
    case Kind::signed_integer:
      return other("integer");
    case Kind::floating:
      return other("floating point");
    case Kind::string:
      return other("string");
    case Kind::sequence:
      return sequence();
    case Kind::map:
      return map();
    case Kind::other:
      return *this;
  }
  return *this;
}

ReadError ReadError::invalid_type(const Unexpected& found, std::string_view expected) {
  return ReadError(with_found("invalid type: ", found, expected));
}

ReadError ReadError::invalid_value(const Unexpected& found, std::string_view expected) {
  return ReadError(with_found("invalid value: ", found, expected));
}

ReadError ReadError::invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length ";
  append_number(message, length);
  message.append(", expected ");
  message.append(expected);
  return ReadError(std::move(message));
}

// With an empty list, the message says there are no variants instead of ending with an empty
// expected clause.
ReadError ReadError::unknown_variant(std::string_view given, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `";
  message.append(given);
  if (expected.empty()) {
    message.append("`, there are no variants");
  } else {
    message.append("`, expected ");
    message.append(one_of(expected));
  }
  return ReadError(std::move(message));
}

ReadError ReadError::missing_field(std::string_view name) {
  return ReadError("missing field `" + std::string(name) + "`");
}

ReadError ReadError::duplicate_field(std::string_view name) {
  return ReadError("duplicate field `" + std::string(name) + "`");
}

ReadError ReadError::duplicate_entry(std::string_view key) {
  return ReadError("duplicate entry with key " + quote_debug(key));
}

ReadError ReadError::custom(std::string message) { return ReadError(std::move(message)); }

// Unlike the other factories, this one sets the position when the error is built.
ReadError ReadError::at(std::string message, Position position) {
  ReadError error(std::move(message));
  error.position_ = position;
  return error;
}

std::string ReadError::text() const {
  if (!position_) return message_;
  std::string out = message_;
  out.append(" at line ");
  append_number(out, position_->line);
  out.append(" column ");
  append_number(out, position_->column);
  return out;
}

// Example: a, b gives `a` or `b`, and a, b, c gives one of `a`, `b`, `c`. A single name gives just
// `a`, and an empty list gives an empty string.
std::string one_of(std::span<const std::string_view> texts) {
  std::string out;
  if (texts.size() == 2) {
    out.append("`").append(texts[0]).append("` or `").append(texts[1]).append("`");
    return out;
  }
  if (texts.size() > 2) out.append("one of ");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("`").append(texts[i]).append("`");
  }
  return out;
}

// The singular form is used only for 1, so 0 gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
  std::string out;
  append_number(out, n);
  out.append(n == 1 ? " element in sequence" : " elements in sequence");
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t length = text::utf8_sequence_length(text, index);
    // Example: a lone byte 0xff gives \xff, and the scan moves on by one byte.
    if (length == 0) {
      // A byte that is not part of well-formed UTF-8 is shown by its value.
      const auto byte = static_cast<unsigned char>(text[index]);
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      ++index;
      continue;
    }
    const char32_t c = text::decode_utf8(text, index, length);
    switch (c) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (text::is_printable(c)) {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(text.substr(index, length));
        } else {
          out.append("\\u{");
          append_hex(out, static_cast<std::uint32_t>(c));
          out.push_back('}');
        }
    }
    index += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace agent_proto::json

// The results that read_error.hpp declares extern in unoptimised builds.
template class std::expected<void, agent_proto::json::ReadError>;
template class std::expected<bool, agent_proto::json::ReadError>;
template class std::expected<double, agent_proto::json::ReadError>;
template class std::expected<std::uint64_t, agent_proto::json::ReadError>;
template class std::expected<std::uint32_t, agent_proto::json::ReadError>;
template class std::expected<std::int64_t, agent_proto::json::ReadError>;
template class std::expected<std::string, agent_proto::json::ReadError>;
template class std::expected<agent_proto::Json, agent_proto::json::ReadError>;
template class std::expected<std::optional<std::string>, agent_proto::json::ReadError>;
template class std::expected<std::optional<std::string_view>, agent_proto::json::ReadError>;
