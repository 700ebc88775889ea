#pragma once

// Bytes of a response turned into UTF-8 text: by the charset its content type names, with a
// byte-order mark taking precedence, and with every undecodable byte sequence replaced by
// U+FFFD. Pure functions over ICU's converters; nothing here fails.

#include <string>
#include <string_view>

namespace agent_providers::http {

// `bytes` as UTF-8 with each malformed sequence replaced by U+FFFD (well-formed input is
// returned unchanged).
std::string to_valid_utf8(std::string_view bytes);

// The body text: a leading UTF-8, UTF-16LE or UTF-16BE byte-order mark selects that encoding
// and is removed; otherwise the "charset" parameter of `content_type` (quoted or not, any case)
// names the encoding; "utf-8" when there is none or ICU does not know the name. Valid UTF-8 read
// as UTF-8 is returned as it came, without a copy.
std::string decode_body_text(std::string bytes, std::string_view content_type);

}  // namespace agent_providers::http
