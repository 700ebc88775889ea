#pragma once

// JSON text columns as the stores keep them: lists of texts (endpoint tags, permission lists)
// as compact JSON arrays of strings in list order, and free JSON values (endpoint default
// parameters) as compact JSON text with object members in ascending key order. Reading back
// checks the shape; a stored text that does not fit is InvariantViolation "JSON encode/decode
// failed" with the reader's error as source. Pure functions; thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_storage/error.hpp"

namespace agent_storage::sql {

// The compact JSON array of `texts`, in order: "[]" for an empty list, ["a","b"] otherwise.
// Errors: InvariantViolation "JSON encode/decode failed" (source kind "json") when an element is
// not well-formed UTF-8 (it could be written but never read back).
[[nodiscard]] std::expected<std::string, error::StorageError> encode_text_list(const std::vector<std::string>& texts);

// The column value of a list kept as NULL when empty: none for the empty list, else the compact
// JSON array of `texts`. Errors: InvariantViolation "JSON encode/decode failed" (source kind
// "json") when an element is not well-formed UTF-8 (it could be written but never read back).
[[nodiscard]] std::expected<std::optional<std::string>, error::StorageError> encode_optional_text_list(
    const std::vector<std::string>& texts);

// The texts of a stored JSON array of strings, in order. Errors: InvariantViolation "JSON
// encode/decode failed" (source kind "json") when `text` is not JSON or not an array of
// strings.
[[nodiscard]] std::expected<std::vector<std::string>, error::StorageError> decode_text_list(std::string_view text);

// The compact JSON text of `value`. Errors: InvariantViolation "JSON encode/decode failed"
// (source kind "json") when a string in it is not well-formed UTF-8.
[[nodiscard]] std::expected<std::string, error::StorageError> encode_json(const agent_proto::Json& value);

// The JSON value of a stored text, nested at most 128 deep. Errors: InvariantViolation "JSON
// encode/decode failed" (source kind "json") when `text` is not JSON.
[[nodiscard]] std::expected<agent_proto::Json, error::StorageError> decode_json(std::string_view text);

}  // namespace agent_storage::sql
