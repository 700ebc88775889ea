/*
 * Maps the --format word to an OutputFormat. Matching is exact and case-sensitive, so "JSON" or "
 * json" gets the error naming both choices.
 */
#include "agent_cli/output_format.hpp"

#include <string>

namespace agent_cli {

std::expected<OutputFormat, CommandError> OutputFormat::parse(std::string_view text) {
  if (text == "text") return OutputFormat(Text);
  if (text == "json") return OutputFormat(Json);
  return std::unexpected(
      CommandError("unknown --format '" + std::string(text) + "' (expected 'text' or 'json')"));
}

}  // namespace agent_cli
