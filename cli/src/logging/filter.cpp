/*
 * Parses log-filter text such as "info,net=debug" into directives and answers whether an event at
 * a given level and target passes. read_directive turns each comma-separated piece into a target
 * and a maximum verbosity. parse_strict stops at the first bad piece and also fails on an empty
 * list, while parse_lenient skips bad pieces and records a note for each. Filter keeps the last
 * directive for each target and orders them longest target first, and enabled uses the first
 * directive that covers the event's target.
 */
#include "agent_cli/logging/filter.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/white_space.hpp"
#include "comma_list.hpp"

namespace agent_cli::logging {

namespace {

constexpr std::string_view kLevelReason = "expected a level: off, error, warn, info, debug or trace";
constexpr std::string_view kMissingTarget = "missing target before `=`";
constexpr std::string_view kSpaceInTarget = "a target has no white space";
constexpr std::string_view kNoDirectives = "no directives";

// The name's index in kNames is its verbosity, matched without regard to case: "WARN" gives 2,
// "off" gives 0, "trace" gives 5.
std::optional<std::uint8_t> read_level(std::string_view text) {
  constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  const std::string name = agent_proto::text::lower_ascii(text);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// One trimmed, non-empty piece.
std::expected<Directive, std::string_view> read_directive(std::string_view piece) {
  const auto equals = piece.find('=');
  // A piece without '=' sets the level for every target, held as an empty target.
  if (equals == std::string_view::npos) {
    const auto level = read_level(piece);
    if (!level) return std::unexpected(kLevelReason);
    return Directive{"", *level};
  }
  const auto target = agent_proto::text::trim_white_space(piece.substr(0, equals));
  if (target.empty()) return std::unexpected(kMissingTarget);
  // Any white space inside the trimmed target is rejected, so "my net=info" fails while " net =
  // info" passes.
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (agent_proto::text::leading_white_space_length(target.substr(i)) > 0) return std::unexpected(kSpaceInTarget);
  }
  // The level is trimmed too, so "net= debug" reads as debug.
  const auto level = read_level(agent_proto::text::trim_white_space(piece.substr(equals + 1)));
  if (!level) return std::unexpected(kLevelReason);
  return Directive{std::string(target), *level};
}

// Whether a directive for `scope` covers `target`: the same path, or a path below it.
bool covers(std::string_view scope, std::string_view target) {
  // An empty scope covers every target. "net" covers "net" and "net::tcp" but not "network",
  // because the rest of the target must start with "::".
  if (scope.empty()) return true;
  if (!target.starts_with(scope)) return false;
  return target.size() == scope.size() || target.substr(scope.size()).starts_with("::");
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
  // Of two directives with the same target the later holds: keep the last of each.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    const bool seen = std::any_of(directives_.begin(), directives_.end(),
                                  [&](const Directive& kept) { return kept.target == it->target; });
    if (!seen) directives_.push_back(std::move(*it));
  }
  // The longest target is the most specific; the first that covers a target decides.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // max_verbosity_ is the highest verbosity of any kept directive, which lets enabled reject an
  // event early.
  for (const auto& directive : directives_) max_verbosity_ = std::max(max_verbosity_, directive.max_verbosity);
}

bool Filter::enabled(agent_log::Level level, std::string_view target) const noexcept {
  const auto wanted = agent_log::verbosity(level);
  // A level above every directive's maximum is rejected without scanning the directives.
  if (wanted > max_verbosity_) return false;
  for (const auto& directive : directives_) {
    // With "info" and "net=debug", a debug event for "net::tcp" matches "net" first and passes,
    // while one for "db" falls to "" (info) and is rejected.
    if (covers(directive.target, target)) return wanted <= directive.max_verbosity;
  }
  // This is reached only when no directive covers the target, for instance when there is no
  // target-free directive; the event is then disabled.
  return false;
}

std::expected<Filter, DirectiveError> parse_strict(std::string_view text) {
  std::vector<Directive> directives;
  std::optional<DirectiveError> failure;
  for_each_listed(text, [&](std::string_view piece) {
    // After the first bad piece, the rest of the pieces are skipped.
    if (failure) return;
    auto directive = read_directive(piece);
    if (!directive) {
      failure = DirectiveError{std::string(piece), std::string(directive.error())};
    } else {
      directives.push_back(std::move(*directive));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Text made only of commas or white space fails here, reported against the whole text.
  if (directives.empty()) return std::unexpected(DirectiveError{std::string(text), std::string(kNoDirectives)});
  return Filter(std::move(directives));
}

LenientFilter parse_lenient(std::string_view text) {
  std::vector<Directive> directives;
  std::vector<std::string> notes;
  for_each_listed(text, [&](std::string_view piece) {
    auto directive = read_directive(piece);
    if (!directive) {
      notes.push_back("ignoring `" + std::string(piece) + "`: " + std::string(directive.error()));
    } else {
      directives.push_back(std::move(*directive));
    }
  });
  // If every piece is bad, the filter has no directives, and enabled returns false for every
  // event.
  return LenientFilter{Filter(std::move(directives)), std::move(notes)};
}

}  // namespace agent_cli::logging
