#pragma once

// The query of a request target read as form pairs ("a=1&b=x+y"), as the webhook and approvals
// routes read it: pairs split at "&", name and value at the first "="; each percent-decoded with
// "+" read as a blank, and malformed UTF-8 replaced by U+FFFD. An escape that is not "%" and two
// hexadecimal digits is left as written. Empty pairs ("a=1&&b=2") are skipped; a pair without
// "=" has an empty value.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_runtime::http {

// The pairs of `query` (the text after "?"), in order, repeated names kept. Pure.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> read_form_pairs(std::string_view query);

}  // namespace agent_runtime::http
