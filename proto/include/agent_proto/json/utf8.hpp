#pragma once

// Well-formedness of UTF-8 text: the one check used wherever outside bytes must be UTF-8 (JSON
// strings, environment values). It decodes nothing and converts nothing.

#include <cstddef>
#include <string_view>

namespace agent_proto::json {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at `text[i]`, a byte of
// 0x80 or above, or 0 when the bytes there are not one: truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF are refused. `i` must be less than `text.size()`.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// True when the whole of `text` is well-formed UTF-8 (the empty text is).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace agent_proto::json
