#pragma once

// Splitting event names and subscriber patterns at their dots, as both are read: every "."
// separates two parts, so 'a.' has the parts 'a' and the empty text, and a text without a dot is
// one part (the empty text is one empty part).

#include <string_view>
#include <vector>

namespace agent_runtime::outbound_bus {

// The parts of `text` between its dots, in order; views into `text`.
inline std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace agent_runtime::outbound_bus
