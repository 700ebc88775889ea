/*
 * Converts text lists and JSON values to and from the compact JSON text that store columns hold.
 * Encoders write through a TextWriter and then pass the result through exact, which rejects any
 * output where the writer substituted U+FFFD, so a stored text reads back to the same strings.
 * Decoders parse with the shared codec or parser and turn any read error into a json_failed
 * StorageError carrying the reader's text.
 */
#include "sql/json_columns.hpp"

#include <string>
#include <string_view>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_storage::sql {

namespace {

// Wraps a parse failure as json_failed with source kind "json" and the reader's own text as
// message, with no further cause.
error::StorageError json_err(const agent_proto::json::ReadError& read_error) {
  return error::StorageError::json_failed(error::ErrorSource{"json", read_error.text(), nullptr});
}

// `text` as `writer` wrote it, when every string in it was well-formed UTF-8: the writer puts
// U+FFFD in place of anything else, and a store keeps texts exactly or not at all.
std::expected<std::string, error::StorageError> exact(std::string text, const agent_proto::json::TextWriter& writer,
                                                      std::string_view what) {
  // A nonzero count means at least one ill-formed sequence was replaced, so decoding the text
  // would yield strings different from those given.
  if (writer.replaced() != 0) {
    return std::unexpected(error::StorageError::json_failed(
        error::ErrorSource{"json", std::string(what) + " is not well-formed UTF-8", nullptr}));
  }
  return text;
}

}  // namespace

std::expected<std::string, error::StorageError> encode_text_list(const std::vector<std::string>& texts) {
  std::string text;
  agent_proto::json::TextWriter writer(text);
  agent_proto::encoding::Codec<std::vector<std::string>>::write(texts, writer);
  return exact(std::move(text), writer, "a list element");
}

std::expected<std::optional<std::string>, error::StorageError> encode_optional_text_list(
    const std::vector<std::string>& texts) {
  // An empty list returns no value rather than "[]", so the column stores NULL instead of an empty
  // array.
  if (texts.empty()) {
    return std::optional<std::string>();
  }
  auto encoded = encode_text_list(texts);
  if (!encoded) {
    return std::unexpected(std::move(encoded).error());
  }
  return std::optional<std::string>(std::move(*encoded));
}

std::expected<std::vector<std::string>, error::StorageError> decode_text_list(std::string_view text) {
  auto texts = agent_proto::encoding::from_text<std::vector<std::string>>(text);
  if (!texts) {
    return std::unexpected(json_err(texts.error()));
  }
  return std::move(*texts);
}

std::expected<std::string, error::StorageError> encode_json(const agent_proto::Json& value) {
  std::string text;
  agent_proto::json::TextWriter writer(text);
  writer.value(value);
  return exact(std::move(text), writer, "a string of the value");
}

std::expected<agent_proto::Json, error::StorageError> decode_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  if (!value) {
    return std::unexpected(json_err(value.error()));
  }
  return std::move(*value);
}

}  // namespace agent_storage::sql
