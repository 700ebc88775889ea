/*
 * Builds the line timestamp and the outermost-first list of enclosing spans used by both line
 * layouts.
 */
#include "line_parts.hpp"

#include <algorithm>

#include "agent_proto/time/timestamp.hpp"

namespace agent_cli::logging {

std::string line_timestamp(agent_log::Timestamp time) {
  using agent_proto::time::Fraction;
  using agent_proto::time::UtcMark;
  return agent_proto::time::format_rfc3339(time, Fraction::milliseconds, UtcMark::z);
}

std::vector<const agent_log::SpanData*> span_chain(const agent_log::SpanData* innermost) {
  std::vector<const agent_log::SpanData*> chain;
  for (const auto* span = innermost; span != nullptr; span = span->parent.get()) chain.push_back(span);
  // The walk collects spans innermost first, so reversing puts the outermost at index 0.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace agent_cli::logging
