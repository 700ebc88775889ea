/*
 * Turns a list of strings into a bound statement value: NULL when the list is empty, a json
 * failure when any element is malformed UTF-8, otherwise the list's encoded text.
 */
#include "sqlite/values.hpp"

#include <algorithm>

#include "agent_proto/text/utf8.hpp"
#include "sql/json_columns.hpp"

namespace agent_storage::sqlite {

std::expected<Value, error::StorageError> text_list_value(const std::vector<std::string>& list) {
  if (list.empty()) {
    return Value(std::monostate{});
  }
  // Every element is checked before encoding, so one bad element fails the whole list.
  if (!std::ranges::all_of(list, [](const std::string& item) { return agent_proto::text::is_valid_utf8(item); })) {
    return std::unexpected(error::StorageError::json_failed(
        error::ErrorSource{"json", "a list element is not well-formed UTF-8", nullptr}));
  }
  return Value(sql::encode_text_list(list));
}

}  // namespace agent_storage::sqlite
