#pragma once

// Record ids the stores make: random version-4 UUIDs in the lower-case hyphenated form (36
// characters), drawn by the project's one UUID generator.

#include <expected>
#include <string>
#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_storage::sql {

// A new record id of a store of `driver` ("sqlite" or "postgres"):
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Errors: QueryFailed "{driver} query failed"
// (retryable) when the random source cannot be read.
[[nodiscard]] std::expected<std::string, error::StorageError> new_record_id(std::string_view driver);

}  // namespace agent_storage::sql
