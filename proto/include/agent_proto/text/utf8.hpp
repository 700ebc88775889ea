#pragma once

// UTF-8, the one encoding of every text in the system: writing a code point as its bytes,
// telling how long the well-formed sequence at a place is, and reading its code point back. The
// JSON text reader and writer and the white-space rules of user-written texts use these. Only
// `to_utf8_lossy` and the JSON text writer replace malformed bytes, for texts that hold bytes
// from outside (paths, program output); nothing here normalises.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent_proto::text {

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[index]`, or 0 when
// the bytes there are not one: a continuation byte, a truncated sequence, an overlong form, a
// surrogate or a code point above U+10FFFF. `index` must lie inside `text`.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t index) noexcept;

// The code point of the well-formed sequence of `length` bytes (as `utf8_sequence_length`
// reported it) that starts at `text[index]`.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t index, std::size_t length) noexcept;

// True when the whole of `text` is well-formed UTF-8 (the empty text is).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The number of bytes (1 to 3) at `text[index]`, where no well-formed sequence starts, that one
// U+FFFD stands for: the maximal part of an ill-formed sequence there (the longest start of a
// well-formed sequence, or else one byte). `index` must lie inside `text`.
[[nodiscard]] std::size_t ill_formed_length(std::string_view text, std::size_t index) noexcept;

// `bytes` as well-formed UTF-8: every well-formed sequence is kept, and each maximal part of
// an ill-formed one (as `ill_formed_length` measures it) becomes one U+FFFD. Text that is already
// well-formed comes back unchanged. Pure; cannot fail. The JSON text writer replaces the same way.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace agent_proto::text
