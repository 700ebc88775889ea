/*
 * Small text helpers for the binding grammar: trimming, removing one pair of quotes, taking the
 * argument of name(...), and splitting on the first comma or on dots. All results except the dot
 * segments are views into the caller's text, so that text must outlive them.
 */
#include "agent_proto/binding/lexer.hpp"

#include "agent_proto/text/white_space.hpp"

namespace agent_proto::binding {

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

// Only one pair of matching quotes is removed: 'a' becomes a, but 'a" and a lone ' stay as they
// are after trimming.
std::string_view strip_quotes(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.size() >= 2) {
    const char first = trimmed.front();
    if ((first == '\'' || first == '"') && trimmed.back() == first) return trimmed.substr(1, trimmed.size() - 2);
  }
  return trimmed;
}

// The name must start the text with no leading space, although space may appear before the
// parenthesis. collect_count(x) fails for the name collect, because the rest, _count(x), does not
// start with (.
std::optional<std::string_view> call_argument(std::string_view text, std::string_view name) {
  if (!text.starts_with(name)) return std::nullopt;
  const std::string_view rest = trim(text.substr(name.size()));
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  return rest.substr(1, rest.size() - 2);
}

// Only the first comma splits. In a,b,c the second part is b,c, and with no comma the second part
// is absent.
std::pair<std::string_view, std::optional<std::string_view>> split_first_comma(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, comma), text.substr(comma + 1)};
}

// The result always has at least one segment: an empty text gives {""}, and a..b gives {"a", "",
// "b"}.
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> segments;
  while (true) {
    const std::size_t dot = text.find('.');
    segments.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return segments;
    text.remove_prefix(dot + 1);
  }
}

std::optional<DottedPath> split_required_path(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return std::nullopt;
  return split_optional_path(text);
}

DottedPath split_optional_path(std::string_view text) {
  std::vector<std::string> segments = split_dots(text);
  DottedPath path;
  // front() is valid because split_dots never returns an empty vector; a text with no dot gives an
  // agent and an empty field path.
  path.agent = std::move(segments.front());
  path.field_path.assign(std::make_move_iterator(segments.begin() + 1), std::make_move_iterator(segments.end()));
  return path;
}

}  // namespace agent_proto::binding
