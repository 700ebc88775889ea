#pragma once

// Which code points the diagnostic quoting of a text shows as themselves and which it shows as
// an escape. Decided by the Unicode general category, from the tables of ICU. This header
// neither quotes nor decodes text (json::quote_debug and text/utf8.hpp do).

namespace agent_proto::text {

// Whether `code_point` is shown as itself when a text is quoted for diagnostics: every code
// point except the controls (Cc), format characters (Cf), surrogates (Cs), private-use (Co) and
// unassigned (Cn) code points, line and paragraph separators (Zl, Zp) and space separators (Zs)
// other than the plain space U+0020. Pure and thread-safe.
[[nodiscard]] bool is_printable(char32_t code_point) noexcept;

}  // namespace agent_proto::text
