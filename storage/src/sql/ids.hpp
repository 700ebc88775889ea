#pragma once

// Identifiers the stores make: random version-4 UUIDs from the operating system's random
// source, in the lower-case hyphenated form (36 characters) or as 32 bare hexadecimal digits.

#include <expected>
#include <string>
#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_storage::sql {

// A new UUID "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Errors: the random source's description
// when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> new_uuid();

// A new UUID as 32 lower-case hexadecimal digits without hyphens.
[[nodiscard]] std::expected<std::string, std::string> new_uuid_hex();

// A new record id of a store of `driver` ("sqlite" or "postgres"): a `new_uuid`. Errors:
// QueryFailed "{driver} query failed" (retryable) when the random source cannot be read.
[[nodiscard]] std::expected<std::string, error::StorageError> new_record_id(std::string_view driver);

}  // namespace agent_storage::sql
