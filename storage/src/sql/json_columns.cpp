#include "sql/json_columns.hpp"

#include <algorithm>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"

namespace agent_storage::sql {

namespace {

error::StorageError json_err(const agent_proto::json::ReadError& read_error) {
  return error::StorageError::json_failed(error::ErrorSource{"json", read_error.text(), nullptr});
}

}  // namespace

std::string encode_text_list(const std::vector<std::string>& texts) {
  return agent_proto::encoding::to_text(texts);
}

std::expected<std::optional<std::string>, error::StorageError> encode_optional_text_list(
    const std::vector<std::string>& texts) {
  if (texts.empty()) {
    return std::optional<std::string>();
  }
  if (!std::ranges::all_of(texts, [](const std::string& item) { return agent_proto::text::is_valid_utf8(item); })) {
    return std::unexpected(error::StorageError::json_failed(
        error::ErrorSource{"json", "a list element is not well-formed UTF-8", nullptr}));
  }
  return std::optional<std::string>(encode_text_list(texts));
}

std::expected<std::vector<std::string>, error::StorageError> decode_text_list(std::string_view text) {
  auto texts = agent_proto::encoding::from_text<std::vector<std::string>>(text);
  if (!texts) {
    return std::unexpected(json_err(texts.error()));
  }
  return std::move(*texts);
}

std::string encode_json(const agent_proto::Json& value) { return agent_proto::json::dump(value); }

std::expected<agent_proto::Json, error::StorageError> decode_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  if (!value) {
    return std::unexpected(json_err(value.error()));
  }
  return std::move(*value);
}

}  // namespace agent_storage::sql
