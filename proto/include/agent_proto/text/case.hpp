#pragma once

// Case mapping of UTF-8 text by the Unicode rules, independent of any locale. Used where the
// system compares or builds names case-insensitively (event topics). It does no normalisation and
// no case folding for comparison.

#include <string>
#include <string_view>

namespace agent_proto::text {

// `utf8` in lower case, by the full Unicode lower-case mappings (one character may become
// several; a final capital sigma becomes a final small sigma). A byte sequence that is not UTF-8
// comes out as U+FFFD. Cannot fail; does not block; thread-safe.
[[nodiscard]] std::string lower_case(std::string_view utf8);

// `text` with its ASCII letters A-Z lower-cased and every other byte unchanged: the comparison
// rule of words that are ASCII by definition (configuration switches, enumeration texts).
// Cannot fail; does not block; thread-safe.
[[nodiscard]] std::string lower_ascii(std::string_view text);

}  // namespace agent_proto::text
