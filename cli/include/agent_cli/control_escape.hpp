#pragma once

// Showing a text that comes from outside the program (a runtime's reply, an extension's id,
// version or description, an error message) on the operator's terminal without letting it drive
// the terminal: every control character becomes a visible escape, so no escape sequence, bell,
// carriage return or forged line reaches the screen. Every text layout and progress line of the
// program passes outside texts through here; JSON output needs nothing of it (the JSON writer
// escapes). It does not quote, does not escape the backslash and leaves every other character,
// format characters and non-ASCII letters included, as it is.

#include <string>
#include <string_view>

namespace agent_cli {

// Whether a line feed inside the text stays a line break: `escaped` for a text shown within one
// line (a name, an id, a message on a progress line), `kept` for a text that is shown as lines
// of its own (a rendered graph, an error report).
enum class LineFeeds : unsigned char { escaped, kept };

// Whether `code_point` is a control character: C0 (U+0000 to U+001F), DEL (U+007F) or C1 (U+0080
// to U+009F). Pure.
[[nodiscard]] constexpr bool is_control_character(char32_t code_point) noexcept {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Appends `text` to `out` with every control character written as a backslash, "u" and its code
// point in four lower-case hexadecimal digits ("\u001b" for ESC, "\u000a" for a line feed, "\u0085"
// for NEL); with `LineFeeds::kept` a line feed is appended as it is. Bytes that are not
// well-formed UTF-8 are never passed on: each maximal ill-formed part becomes one U+FFFD, as
// agent_proto::text::to_utf8_lossy does, so the result is always UTF-8. Pure; cannot fail.
void append_escaped_controls(std::string& out, std::string_view text, LineFeeds line_feeds = LineFeeds::escaped);

// Appends one line of a text layout to `out`: `text` with every control character escaped, a
// line feed included (so a text from outside can neither forge a line nor drive the terminal),
// then "\n". The layout's own words hold no control characters. Pure; cannot fail.
void append_escaped_line(std::string& out, std::string_view text);

// The same as a new string.
[[nodiscard]] std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::escaped);

}  // namespace agent_cli
