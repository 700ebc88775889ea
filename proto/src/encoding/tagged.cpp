/*
 * Resolves which variant of a tagged type is present. A variant identifier is a text matched
 * against `texts`. For buffered input only, it may instead be a non-negative integer index below
 * the number of texts. scan_tagged looks ahead through a container to find the identifier without
 * decoding the other values: in an array the identifier is the first element, and in an object it
 * is the member named `tag`. Every other value is scanned past. The scan consumes the whole
 * container, up to and including its closing byte, and fails when the identifier is missing or, in
 * an object, given twice.
 */
#include "agent_proto/encoding/tagged.hpp"

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto::encoding {
namespace {

using json::ReadError;
using json::Unexpected;

constexpr std::string_view kVariantIdentifier = "variant identifier";

// With 3 variants, position 2 yields 2, while 3 fails as an invalid value whose expected text is
// "variant index 0 <= i < 3".
json::Result<std::size_t> by_position(std::uint64_t position, std::size_t count) {
  if (position < count) return static_cast<std::size_t>(position);
  return std::unexpected(ReadError::invalid_value(Unexpected::of_unsigned(position),
                                                  "variant index 0 <= i < " + std::to_string(count)));
}

// Ends a scan that found the tag missing or repeated: the failure is placed after the
// container when the reader stands at its end.
std::unexpected<ReadError> fail_scan(json::TextReader& reader, ReadError error, char closing) {
  // The error is placed after the closing byte when the reader stands at the container's end.
  reader.close_after_error(closing);
  reader.place(error);
  return std::unexpected(std::move(error));
}

}  // namespace

json::Result<std::size_t> read_variant_identifier(ValueIn in, std::span<const std::string_view> texts) {
  const Json& value = *in.value;
  if (value.is_string()) return match_variant(value.get_ref<const Json::string_t&>(), texts);
  // Numbers count only for buffered input. A non-negative signed integer is treated as the same
  // unsigned position.
  if (in.buffered) {
    if (value.is_number_unsigned()) return by_position(value.get_ref<const Json::number_unsigned_t&>(), texts.size());
    if (value.is_number_integer() && value.get_ref<const Json::number_integer_t&>() >= 0) {
      return by_position(static_cast<std::uint64_t>(value.get_ref<const Json::number_integer_t&>()), texts.size());
    }
  }
  return std::unexpected(ReadError::invalid_type(Unexpected::of(value), kVariantIdentifier));
}

json::Result<std::size_t> read_variant_identifier(TextIn in, std::span<const std::string_view> texts) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  if (c == '"') return read_variant_name(reader, texts);
  // Only a digit can start an index here, so a negative number fails as an invalid type without
  // being parsed. A parsed float such as 1.5 fails with the number's own description.
  if (reader.buffered() && c >= '0' && c <= '9') {
    auto number = reader.parse_number();
    if (!number) return std::unexpected(std::move(number).error());
    if (number->kind == json::Number::Kind::unsigned_integer) return by_position(number->unsigned_integer, texts.size());
    return std::unexpected(ReadError::invalid_type(number->unexpected(), kVariantIdentifier));
  }
  return std::unexpected(reader.invalid_type(kVariantIdentifier));
}

json::Result<std::size_t> scan_tagged(json::TextReader& reader, std::string_view tag,
                                      std::span<const std::string_view> texts) {
  // Only '[' takes the array path. Every other byte is treated as an object's opening.
  const int c = reader.skip_whitespace();
  if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
  json::Nested nested(reader);
  reader.eat();
  bool first = true;
  if (c == '[') {
    auto more = reader.has_next_element(first);
    if (!more) return std::unexpected(std::move(more).error());
    // An empty array has no identifier, so the tag is reported missing after ']'.
    if (!*more) return fail_scan(reader, ReadError::missing_field(tag), ']');
    auto index = read_variant_identifier(TextIn{&reader}, texts);
    if (!index) return index;
    while (true) {
      more = reader.has_next_element(first);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      // The remaining elements are scanned past so that end_array can consume the closing bracket.
      if (auto scanned = reader.scan_value(); !scanned) return std::unexpected(std::move(scanned).error());
    }
    if (auto end = reader.end_array(); !end) return std::unexpected(std::move(end).error());
    return index;
  }
  std::optional<std::size_t> index;
  while (true) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    const bool is_tag = **key == tag;
    // A second tag key fails as a duplicate before its value is read.
    if (is_tag && index) return fail_scan(reader, ReadError::duplicate_field(tag), '}');
    if (auto colon = reader.parse_object_colon(); !colon) return std::unexpected(std::move(colon).error());
    if (is_tag) {
      auto found = read_variant_identifier(TextIn{&reader}, texts);
      if (!found) return found;
      index = *found;
    } else if (auto scanned = reader.scan_value(); !scanned) {
      return std::unexpected(std::move(scanned).error());
    }
  }
  // The object ended without the tag, and the error is placed after '}'.
  if (!index) return fail_scan(reader, ReadError::missing_field(tag), '}');
  if (auto end = reader.end_object(); !end) return std::unexpected(std::move(end).error());
  return *index;
}

}  // namespace agent_proto::encoding
