#pragma once

// Lists of items separated by commas, as the log filter and the exporter's standard variables
// write them: each item is trimmed of white space at both ends and empty items are skipped.

#include <algorithm>
#include <string_view>

#include "agent_proto/text/white_space.hpp"

namespace agent_cli::logging {

// Calls `each(item)` for every trimmed, non-empty item of `text`, in order.
template <typename Each>
void for_each_listed(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto item = agent_proto::text::trim_white_space(text.substr(start, comma - start));
    if (!item.empty()) each(item);
    start = comma + 1;
  }
}

}  // namespace agent_cli::logging
