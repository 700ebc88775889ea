/*
 * Builds each UsageError message that the header describes. Text that came from the command line
 * goes through a lossy UTF-8 conversion before it is formatted in, while labels and names from the
 * grammar's own specs go in as they are.
 */
#include "usage_error.hpp"

#include <fmt/format.h>

#include "agent_proto/text/utf8.hpp"

namespace quelmo::grammar {

namespace {

// Bytes that are not UTF-8 come out as U+FFFD, so a refusal can quote an argument even when that
// argument was the invalid text.
std::string shown(std::string_view bytes) { return agent_proto::text::to_utf8_lossy(bytes); }

}  // namespace

UsageError UsageError::unexpected_argument(std::string_view argument) {
  return {fmt::format("unexpected argument '{}' found", shown(argument))};
}

UsageError UsageError::unrecognized_subcommand(std::string_view name) {
  return {fmt::format("unrecognized subcommand '{}'", shown(name))};
}

UsageError UsageError::missing_value(std::string_view label) {
  return {fmt::format("a value is required for '{}' but none was supplied", shown(label))};
}

UsageError UsageError::repeated(const ArgSpec& arg) {
  return {fmt::format("the argument '{}' cannot be used multiple times", arg.label())};
}

UsageError UsageError::flag_with_value(std::string_view flag, std::string_view value) {
  return {fmt::format("unexpected value '{}' for '{}' found; no more were expected", shown(value), shown(flag))};
}

UsageError UsageError::invalid_decimal(const ArgSpec& arg, std::string_view value) {
  // Only decimal_u16 gets 65535; every other kind falls to the 64-bit maximum, so a decimal_u64
  // argument reads "0..=18446744073709551615".
  const std::string_view maximum = arg.kind == ValueKind::decimal_u16 ? "65535" : "18446744073709551615";
  return {fmt::format("invalid value '{}' for '{}': expected a decimal integer in 0..={}", shown(value), arg.label(),
                      maximum)};
}

UsageError UsageError::invalid_utf8() { return {"invalid UTF-8 was detected in one or more arguments"}; }

UsageError UsageError::missing_required(std::span<const ArgSpec* const> args) {
  std::string message = "the following required arguments were not provided:";
  for (const auto* arg : args) message += "\n  " + arg->label();
  return {std::move(message)};
}

UsageError UsageError::refused(std::string_view parser_message) { return {shown(parser_message)}; }

UsageError UsageError::missing_subcommand(std::string_view command_path, const CommandSpec& group) {
  std::string names;
  // Names are joined in spec order with ", ", for example "add, remove, help"; a group with no
  // subcommands leaves "[subcommands: ]".
  for (const auto& sub : group.subcommands) {
    if (!names.empty()) names += ", ";
    names += sub.name;
  }
  return {fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", command_path, names)};
}

}  // namespace quelmo::grammar
