/*
 * Builds the errors that condition checking reports: one function wraps a message in a
 * FrameworkError with the BindingParseError code, and the message functions compose that text,
 * putting names between backticks.
 */
#include "agent_dag/condition/parse_error.hpp"

#include <string>

namespace agent_dag::condition {

// Every condition parse failure carries this same code, so only the message text tells the
// failures apart.
agent_proto::FrameworkError parse_error(std::string_view message) {
  return agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::BindingParseError, std::string(message));
}

namespace message {
namespace {

// `before`, then `name` between backticks, then `after`.
std::string quoted_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string out;
  // The 2 counts the two backticks, so one allocation holds the whole result.
  out.reserve(before.size() + name.size() + after.size() + 2);
  out.append(before).append("`").append(name).append("`").append(after);
  return out;
}

}  // namespace

std::string expected_two_arguments(std::size_t count) {
  return "expected exactly two arguments, got " + std::to_string(count);
}

std::string unknown_function(std::string_view name) {
  // The names listed here are fixed text and do not follow kConditionFunctions in the parser by
  // themselves.
  return quoted_name("unknown function ", name, " (known: not, and, or, is_empty, len)");
}

std::string unknown_operand_function(std::string_view name) {
  return quoted_name("unknown function ", name, " in operand position (only `len` is allowed here)");
}

std::string invalid_input_path_segment(std::string_view segment) {
  return quoted_name("invalid `$.` path segment ", segment, "");
}

std::string invalid_operand(std::string_view operand) { return quoted_name("invalid operand ", operand, ""); }

std::string invalid_path_segment(std::string_view segment, std::string_view operand) {
  // The operand part is itself built by quoted_name. For segment x-y in operand a.x-y, the text
  // reads: invalid path segment `x-y` in operand `a.x-y`.
  return quoted_name("invalid path segment ", segment, quoted_name(" in operand ", operand, ""));
}

std::string too_deep() {
  return "condition is nested more than " + std::to_string(kMaxNesting) + " levels deep";
}

}  // namespace message
}  // namespace agent_dag::condition
