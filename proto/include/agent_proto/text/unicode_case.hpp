#pragma once

// Unicode case mapping of texts, for the rules of the system that compare texts without regard
// to letter case (coercion of validation policies, enum matching). Mapping is full and
// locale-independent (the root locale of ICU): one character may become several ("İ" becomes
// "i̇"), and a final sigma becomes "ς". It does not fold case for identifiers or normalise.

#include <string>
#include <string_view>

namespace agent_proto::text {

// `text` (UTF-8) with every character mapped to lower case. Bytes that are not UTF-8 become
// U+FFFD. Cannot fail; runs on any thread.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace agent_proto::text
