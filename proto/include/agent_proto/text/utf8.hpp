#pragma once

// Well-formedness of UTF-8 text. The JSON reader checks every string it reads with these rules,
// and writers of text that callers fill (label values, names) check their output with them.
// Well-formed means the Unicode standard's form: no overlong encodings, no surrogates, nothing
// above U+10FFFF. This header does not decode or transcode.

#include <cstddef>
#include <optional>
#include <string_view>

namespace agent_proto::text {

// The length (2, 3 or 4) of the well-formed multi-byte sequence that starts at text[i], or 0 when
// the bytes there are not one (a continuation byte, a truncated or overlong sequence, a surrogate
// or a code point above U+10FFFF). Precondition: i < text.size() and text[i] is not ASCII.
// Pure; thread-safe.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The offset of the first byte of `text` that does not start a well-formed UTF-8 sequence, or
// nothing when the whole text is well formed. Pure; thread-safe.
[[nodiscard]] std::optional<std::size_t> find_invalid_utf8(std::string_view text);

}  // namespace agent_proto::text
