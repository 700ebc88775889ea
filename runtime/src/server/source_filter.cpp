/*
 * Turns a listing's "source" parameter text into a SourceFilter, failing with a message that names
 * the calling method.
 */
#include "server/source_filter.hpp"

#include <string>

namespace agent_runtime::server {

std::expected<SourceFilter, agent_proto::FrameworkError> parse_source_filter(std::string_view method,
                                                                           std::string_view text) {
  if (text == "declared") return SourceFilter::declared;
  if (text == "dynamic") return SourceFilter::dynamic;
  if (text == "all") return SourceFilter::all;
  // Any other text ends here, including an empty one or a known word in another case.
  return std::unexpected(agent_proto::FrameworkError(
      agent_proto::FrameworkErrorCode::ProtoMalformedMessage,
      std::string(method) + ": unknown source '" + std::string(text) + "' (expected declared | dynamic | all)"));
}

}  // namespace agent_runtime::server
