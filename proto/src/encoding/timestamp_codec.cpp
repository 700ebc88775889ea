/*
 * Reads an RFC 3339 timestamp either from a parsed JSON value or from a streaming text reader.
 * Both paths require a JSON string and wrap a parse_rfc3339 failure as a custom read error. Only
 * the text path attaches the reader's position to that error.
 */
#include "agent_proto/encoding/timestamp_codec.hpp"

#include <string>

namespace agent_proto::encoding {

json::Result<time::Timestamp> read_timestamp(ValueIn in) {
  if (!in.value->is_string()) {
    return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(*in.value), kTimestampExpecting));
  }
  auto t = time::parse_rfc3339(in.value->get_ref<const Json::string_t&>());
  if (!t) return std::unexpected(json::ReadError::custom(std::move(t).error()));
  return *t;
}

json::Result<time::Timestamp> read_timestamp(TextIn in) {
  json::TextReader& reader = *in.reader;
  if (reader.skip_whitespace() != '"') return std::unexpected(reader.invalid_type(kTimestampExpecting));
  auto text = reader.parse_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto t = time::parse_rfc3339(*text);
  if (!t) {
    auto error = json::ReadError::custom(std::move(t).error());
    // Gives the error the reader's current position, which is just past the string that was
    // consumed.
    reader.place(error);
    return std::unexpected(std::move(error));
  }
  return *t;
}

}  // namespace agent_proto::encoding
