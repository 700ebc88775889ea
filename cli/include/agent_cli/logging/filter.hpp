#pragma once

// The log filter: which events and spans pass, by level and by target. It is read from a list of
// directives separated by commas, each a level name ("info") for every target, or a target, "="
// and a level ("agent_runtime=debug") for that module path and the paths below it
// ("agent_runtime::process"). The most specific directive that covers a target decides; a target
// that no directive covers passes nothing. Level names are "off", "error", "warn", "info",
// "debug" and "trace", in any case. The filter is a plain value: copies are independent.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent_log/level.hpp"

namespace agent_cli::logging {

// The most verbose level a directive lets through: 0 for "off", else the level's verbosity.
struct Directive {
  // Empty for every target.
  std::string target;
  std::uint8_t max_verbosity = 0;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// Why a directive does not read: the piece as given and the reason.
struct DirectiveError {
  std::string piece;
  std::string reason;
  friend bool operator==(const DirectiveError&, const DirectiveError&) = default;
};

// Something that yields an independent duplicate of itself as a filter.
template <typename F>
concept CloneBoxedFilter = requires(const F& filter) {
  { filter.clone_boxed_filter() } -> std::same_as<F>;
};

class Filter {
 public:
  // A filter that passes nothing.
  Filter() = default;
  // A filter of `directives`; of two directives with the same target the later one holds.
  explicit Filter(std::vector<Directive> directives);

  // Whether `level` from `target` passes. Never blocks; thread-safe on a filter nobody changes.
  [[nodiscard]] bool enabled(agent_log::Level level, std::string_view target) const noexcept;

  // The highest verbosity any target passes (0 when none passes).
  [[nodiscard]] std::uint8_t max_verbosity() const noexcept { return max_verbosity_; }

  // The directives, the most specific first.
  [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }

  // An independent duplicate: the filter is a value, so this is a copy.
  [[nodiscard]] Filter clone_boxed_filter() const { return *this; }

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  std::vector<Directive> directives_;
  std::uint8_t max_verbosity_ = 0;
};

static_assert(CloneBoxedFilter<Filter>);

// Reads `text` whole. Each piece between commas is trimmed of white space at both ends;
// empty pieces (",,") are skipped, and the first piece that does not read is
// the error. Text with no directive at all ("", ",") is refused too, with the piece as given and
// the reason "no directives": it would pass nothing. Reasons: "expected a level: off, error,
// warn, info, debug or trace" (a level that is not one of the names), "missing target before
// `=`", "a target has no white space".
[[nodiscard]] std::expected<Filter, DirectiveError> parse_strict(std::string_view text);

// The lenient reading: pieces that do not read are left out, each with a note "ignoring `" +
// piece + "`: " + reason. Empty pieces are skipped silently; with nothing valid, the filter
// passes nothing.
struct LenientFilter {
  Filter filter;
  std::vector<std::string> notes;
};
[[nodiscard]] LenientFilter parse_lenient(std::string_view text);

}  // namespace agent_cli::logging
