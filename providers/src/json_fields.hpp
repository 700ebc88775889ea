#pragma once

// Lenient reading of members of a service's JSON answer: a member that is absent, of another
// type or out of range reads as nothing, and each caller applies its own fallback. Used by the
// adapters' answer and stream readers, which never fail on a member's shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_providers {

// The member `key` of `value` when `value` is an object holding it; otherwise nullptr.
const agent_proto::Json* member(const agent_proto::Json& value, std::string_view key);

// The member as a string, or nullptr when it is absent or not a string.
const std::string* string_member(const agent_proto::Json& value, std::string_view key);

// The member as an unsigned 64-bit integer: a JSON integer that is not negative. Fractional,
// negative, non-numeric and absent members read as nothing.
std::optional<std::uint64_t> count_member(const agent_proto::Json& value, std::string_view key);

}  // namespace agent_providers
