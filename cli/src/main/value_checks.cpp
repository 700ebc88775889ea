/*
 * Applies the grammar's checks to each matched argument and finds the required arguments left
 * without a value. check_values looks first at how many times the argument occurred. For a flag,
 * any value it carries is a fault. For other arguments, each occurrence is validated by the
 * argument's kind, and the environment value is validated when there is no occurrence.
 */
#include "value_checks.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "agent_proto/text/utf8.hpp"

namespace quelmo::grammar {

namespace {

template <typename N>
bool is_decimal(std::string_view text) {
  N number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character it cannot take, so the end check refuses trailing
  // text: "12a" parses 12 but fails, and "70000" for uint16_t fails with result_out_of_range.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::optional<UsageError> check_value(const ArgSpec& arg, const std::string& value) {
  switch (arg.kind) {
    case ValueKind::text:
      if (!agent_proto::text::is_valid_utf8(value)) return UsageError::invalid_utf8();
      return std::nullopt;
    case ValueKind::path:
      if (value.empty()) return UsageError::missing_value(arg.label());
      return std::nullopt;
    case ValueKind::decimal_u16:
      // from_chars on an unsigned type takes neither a sign nor a base prefix.
      if (!is_decimal<std::uint16_t>(value)) return UsageError::invalid_decimal(arg, value);
      return std::nullopt;
    case ValueKind::decimal_u64:
      if (!is_decimal<std::uint64_t>(value)) return UsageError::invalid_decimal(arg, value);
      return std::nullopt;
    case ValueKind::flag:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<UsageError> check_values(const ArgSpec& arg, const ArgMatch& match) {
  if (match.occurrences.size() > 1 && !arg.repeatable) return UsageError::repeated(arg);
  if (arg.is_flag()) {
    for (const auto& occurrence : match.occurrences) {
      if (occurrence) return UsageError::flag_with_value(arg.long_name, *occurrence);
    }
    return std::nullopt;
  }
  for (const auto& occurrence : match.occurrences) {
    // An occurrence with no value is checked as the empty string, which a path refuses as a
    // missing value.
    if (auto fault = check_value(arg, occurrence.value_or(std::string{}))) return fault;
  }
  if (match.occurrences.empty() && arg.env_value) return check_value(arg, *arg.env_value);
  return std::nullopt;
}

std::vector<const ArgSpec*> missing_required(const CommandSpec& command, const std::vector<ArgMatch>& matches) {
  std::vector<const ArgSpec*> missing;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const auto& arg = command.args[i];
    // matches is indexed in step with command.args, so it must hold one entry per argument.
    if (arg.required && !effective_value(arg, matches[i])) missing.push_back(&arg);
  }
  return missing;
}

}  // namespace quelmo::grammar
