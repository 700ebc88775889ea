#include "agent_proto/version/protocol_version.hpp"

#include <limits>

namespace agent_proto::version {
namespace {

// One part of a version: an optional "+", then at least one digit, within 32 bits.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at every digit, so the value never grows past 33 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text) {
  const std::size_t first_dot = text.find('.');
  const std::string_view major_text = text.substr(0, first_dot);
  std::string_view minor_text = "0";
  if (first_dot != std::string_view::npos) {
    const std::string_view rest = text.substr(first_dot + 1);
    minor_text = rest.substr(0, rest.find('.'));
  }
  const auto major = parse_part(major_text);
  if (!major) return std::nullopt;
  const auto minor = parse_part(minor_text);
  if (!minor) return std::nullopt;
  return std::pair(*major, *minor);
}

bool is_protocol_version_compatible(std::string_view version, std::string_view minimum, std::string_view maximum) {
  const auto v = parse_major_minor(version);
  const auto low = parse_major_minor(minimum);
  const auto high = parse_major_minor(maximum);
  if (!v || !low || !high) return false;
  // std::pair compares by major, then minor.
  return *low <= *v && *v <= *high;
}

}  // namespace agent_proto::version
