#include "agent_cli/logging/filter.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_proto/text/case.hpp"

namespace agent_cli::logging {

namespace {

constexpr std::string_view kLevelReason = "expected a level: off, error, warn, info, debug or trace";
constexpr std::string_view kMissingTarget = "missing target before `=`";
constexpr std::string_view kSpaceInTarget = "a target has no white space";
constexpr std::string_view kNoDirectives = "no directives";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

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
  if (equals == std::string_view::npos) {
    const auto level = read_level(piece);
    if (!level) return std::unexpected(kLevelReason);
    return Directive{"", *level};
  }
  const auto target = trim_blanks(piece.substr(0, equals));
  if (target.empty()) return std::unexpected(kMissingTarget);
  if (std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) {
    return std::unexpected(kSpaceInTarget);
  }
  const auto level = read_level(trim_blanks(piece.substr(equals + 1)));
  if (!level) return std::unexpected(kLevelReason);
  return Directive{std::string(target), *level};
}

// Calls `each(piece)` for every trimmed, non-empty piece between commas.
template <typename Each>
void for_each_piece(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const auto piece = trim_blanks(text.substr(start, comma - start));
    if (!piece.empty()) each(piece);
    start = comma + 1;
  }
}

// Whether a directive for `scope` covers `target`: the same path, or a path below it.
bool covers(std::string_view scope, std::string_view target) {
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
  for (const auto& directive : directives_) max_verbosity_ = std::max(max_verbosity_, directive.max_verbosity);
}

bool Filter::enabled(agent_log::Level level, std::string_view target) const noexcept {
  const auto wanted = agent_log::verbosity(level);
  if (wanted > max_verbosity_) return false;
  for (const auto& directive : directives_) {
    if (covers(directive.target, target)) return wanted <= directive.max_verbosity;
  }
  return false;
}

std::expected<Filter, DirectiveError> parse_strict(std::string_view text) {
  std::vector<Directive> directives;
  std::optional<DirectiveError> failure;
  for_each_piece(text, [&](std::string_view piece) {
    if (failure) return;
    auto directive = read_directive(piece);
    if (!directive) {
      failure = DirectiveError{std::string(piece), std::string(directive.error())};
    } else {
      directives.push_back(std::move(*directive));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (directives.empty()) return std::unexpected(DirectiveError{std::string(text), std::string(kNoDirectives)});
  return Filter(std::move(directives));
}

LenientFilter parse_lenient(std::string_view text) {
  std::vector<Directive> directives;
  std::vector<std::string> notes;
  for_each_piece(text, [&](std::string_view piece) {
    auto directive = read_directive(piece);
    if (!directive) {
      notes.push_back("ignoring `" + std::string(piece) + "`: " + std::string(directive.error()));
    } else {
      directives.push_back(std::move(*directive));
    }
  });
  return LenientFilter{Filter(std::move(directives)), std::move(notes)};
}

}  // namespace agent_cli::logging
