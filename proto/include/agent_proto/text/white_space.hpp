#pragma once

// Unicode white space in user-written texts. Binding expressions and conditions are trimmed of
// the characters that carry the Unicode White_Space property: the 25 code points U+0009–U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000,
// nothing else (no zero-width space, no byte-order mark). Texts are UTF-8; a byte that does not
// begin one of these characters is never white space, so trimming never cuts a character and
// tolerates malformed input. This header does not split or normalise text.

#include <cstddef>
#include <string_view>

namespace agent_proto::text {

// True when `code_point` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point) noexcept;

// The number of bytes of the white-space character that `text` starts with, or 0 when it does not
// start with one (an empty text included).
[[nodiscard]] std::size_t leading_white_space_length(std::string_view text) noexcept;

// The number of bytes of the white-space character that `text` ends with, or 0 when it does not
// end with one.
[[nodiscard]] std::size_t trailing_white_space_length(std::string_view text) noexcept;

// `text` without the white-space characters at its start; a view into `text`.
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text) noexcept;

// `text` without the white-space characters at its end; a view into `text`.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text) noexcept;

// `text` without the white-space characters at both ends; a view into `text`.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace agent_proto::text
