#pragma once

// Fresh random identifiers: version-4 UUIDs drawn from the cryptographic random source, written
// in the two text forms the system uses for them: lower-case hexadecimal with hyphens (groups of
// 8, 4, 4, 4 and 12 digits, 36 characters) for correlation ids, connection handles and client
// identities, and the same 32 digits without hyphens for run ids, journal event ids and the
// names of throw-away schemas. Received identifiers are never checked against either form.

#include <expected>
#include <string>

#include "agent_proto/error/framework_error.hpp"

namespace agent_proto::id {

// new_uuid_v4()
//
// Returns a new random version-4 UUID in its 36-character text form, such as
// "0f8fad5b-d9cb-469f-a165-70867728950e". Fails with INTERNAL_ERROR "Failed to generate a random
// identifier: {reason}" when the random source cannot deliver bytes (never seen once it is
// seeded). Thread-safe; does not block beyond the random source's own seeding.
[[nodiscard]] std::expected<std::string, FrameworkError> new_uuid_v4();

// new_uuid_v4_hex()
//
// Returns a new random version-4 UUID as 32 lower-case hexadecimal digits without hyphens, such
// as "0f8fad5bd9cb469fa16570867728950e". Fails as `new_uuid_v4` does. Thread-safe.
[[nodiscard]] std::expected<std::string, FrameworkError> new_uuid_v4_hex();

}  // namespace agent_proto::id
