/*
 * Concatenates the pieces with the separator only between neighbours. An empty span gives an empty
 * string.
 */
#include "agent_proto/text/join.hpp"

namespace agent_proto::text {

std::string join(std::span<const std::string> pieces, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(pieces[i]);
  }
  return joined;
}

}  // namespace agent_proto::text
