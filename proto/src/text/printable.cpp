/*
 * Decides whether a code point is printable by its ICU general category. The ASCII space is
 * accepted first; control, format, surrogate, private-use, unassigned and separator categories are
 * rejected.
 */
#include "agent_proto/text/printable.hpp"

#include <unicode/uchar.h>

namespace agent_proto::text {

bool is_printable(char32_t code_point) noexcept {
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace agent_proto::text
