#pragma once

// The Unicode character classes that the system judges user-written texts by: White_Space,
// which trimming removes from both ends of a binding or condition text, and "printable", which
// decides what the diagnostic quoting of a text shows as an escape. Texts are UTF-8; a byte
// sequence that is not well-formed UTF-8 belongs to no class. Case mapping is not here.

#include <string_view>

namespace agent_proto::text {

// Whether `c` has the Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, next line, no-break space, the space separators U+1680, U+2000 to
// U+200A, U+202F, U+205F and U+3000, and the line and paragraph separators (25 code points).
bool is_white_space(char32_t c);

// Whether `c` is shown as itself when a text is quoted for diagnostics: every code point except
// the controls (Cc), format characters (Cf), surrogates (Cs), private-use (Co) and unassigned
// (Cn) code points, line and paragraph separators (Zl, Zp) and space separators (Zs) other than
// the plain space U+0020. Uses the Unicode tables of ICU.
bool is_printable(char32_t c);

// `text` without its leading and trailing White_Space code points; nothing else is removed and
// the inside is left as it is. The result views `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace agent_proto::text
