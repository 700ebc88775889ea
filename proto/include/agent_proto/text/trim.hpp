#pragma once

// Removal of white space around UTF-8 text, by the Unicode White_Space property (so also the
// no-break space, the ideographic space, the line and paragraph separators). Used where a request
// names something by a text that must not be blank.

#include <string_view>

namespace agent_proto::text {

// The part of `utf8` between its leading and trailing white space; a view into `utf8`, empty when
// the text is blank. Bytes that are not UTF-8 count as text, never as white space. Cannot fail.
[[nodiscard]] std::string_view trim_whitespace(std::string_view utf8);

}  // namespace agent_proto::text
