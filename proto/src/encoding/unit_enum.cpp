/*
 * Maps a unit enum variant to its index in a list of variant names. The variant may be written as
 * a bare string, or as a single-key object whose value is null or, when allowed, an empty object.
 * match_variant does the linear lookup, and read_variant_name adds the text reader's position when
 * a name is not found. The value form inspects a parsed JSON tree. The text form reads buffered
 * input as one whole value; otherwise it walks the object token by token.
 */
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto::encoding {

using json::ReadError;
using json::Unexpected;

// Returns the index of the first equal name, so a repeated name later in the list is never chosen.
// An empty list always fails with the no-variants message.
json::Result<std::size_t> match_variant(std::string_view text, std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return std::unexpected(ReadError::unknown_variant(text, texts));
}

json::Result<std::size_t> read_variant_name(json::TextReader& reader, std::span<const std::string_view> texts) {
  auto text = reader.parse_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto index = match_variant(*text, texts);
  if (!index) reader.place(index.error());
  return index;
}

namespace {

// Null is always accepted as the unit value. An empty object is accepted only under
// null_or_empty_object, so {} fails under any other setting.
bool is_unit_value(const Json& member, UnitValue unit) {
  if (member.is_null()) return true;
  return unit == UnitValue::null_or_empty_object && member.is_object() && member.empty();
}

}  // namespace

json::Result<std::size_t> read_unit_variant(ValueIn in, std::span<const std::string_view> texts, UnitValue unit) {
  const Json& value = *in.value;
  if (value.is_string()) return match_variant(value.get_ref<const Json::string_t&>(), texts);
  if (!value.is_object()) return std::unexpected(ReadError::invalid_type(Unexpected::of(value), "string or map"));
  const auto& members = value.get_ref<const Json::object_t&>();
  // Example: {"a":null,"b":null} has two members and fails here before any name is matched.
  if (members.size() != 1) return std::unexpected(ReadError::invalid_value(Unexpected::map(), "map with a single key"));
  const auto& [key, member] = *members.begin();
  auto index = match_variant(key, texts);
  if (!index) return index;
  // The key is checked before its value, so an unknown name is reported ahead of a wrong value.
  if (!is_unit_value(member, unit)) return std::unexpected(ReadError::invalid_type(Unexpected::of(member), "unit"));
  return index;
}

json::Result<std::size_t> read_unit_variant(TextIn in, std::span<const std::string_view> texts, UnitValue unit) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  if (c == '"') return read_variant_name(reader, texts);
  if (reader.buffered()) {
    // Buffered content follows the rules of a JSON value; the rare object form is read whole.
    auto value = reader.parse_value();
    if (!value) return std::unexpected(std::move(value).error());
    return read_unit_variant(ValueIn{&*value, true}, texts, unit);
  }
  if (c != '{') {
    return std::unexpected(reader.peek_error(c == json::TextReader::kEnd ? json::syntax::kEofWhileParsingValue : json::syntax::kExpectedSomeValue));
  }
  // Text read directly: the key is matched first, then its value must be null, then the object
  // must end; a second key is a syntax error at its comma.
  if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
  json::Nested nested(reader);
  // Consumes the opening brace that skip_whitespace only peeked at.
  reader.eat();
  if (reader.skip_whitespace() != '"') return std::unexpected(reader.invalid_type("variant identifier"));
  auto index = read_variant_name(reader, texts);
  if (!index) return index;
  if (auto colon = reader.parse_object_colon(); !colon) return std::unexpected(std::move(colon).error());
  const int v = reader.skip_whitespace();
  // Under null_or_empty_object a brace is parsed as a whole value and must be empty. Anything else
  // must be the literal null, checked as 'n' and then "ull".
  if (v == '{' && unit == UnitValue::null_or_empty_object) {
    auto member = reader.parse_value();
    if (!member) return std::unexpected(std::move(member).error());
    if (!member->empty()) {
      auto error = ReadError::invalid_type(Unexpected::map(), "unit");
      reader.place(error);
      return std::unexpected(std::move(error));
    }
  } else {
    if (v != 'n') return std::unexpected(reader.invalid_type("unit"));
    reader.eat();
    if (auto ident = reader.parse_ident("ull"); !ident) return std::unexpected(std::move(ident).error());
  }
  // Only a closing brace may follow the single member. A comma or any other token is reported as
  // an error at that point.
  const int end = reader.skip_whitespace();
  if (end == '}') {
    reader.eat();
    return index;
  }
  return std::unexpected(reader.error(end == json::TextReader::kEnd ? json::syntax::kEofWhileParsingObject : json::syntax::kExpectedSomeValue));
}

}  // namespace agent_proto::encoding
