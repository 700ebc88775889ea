#pragma once

// The small text rules that the binding grammar is built from: trimming, quote stripping, the
// call form `name(argument)`, splitting at the first comma and splitting a dotted path. They
// are string tests over a short text and keep no state; the parser (BindingExpr::parse) decides
// which form a text is and builds the expression and the errors.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_proto::binding {

// `text` without leading and trailing White_Space code points; views `text`.
std::string_view trim(std::string_view text);

// `text` trimmed; then, when it is at least two characters long and begins and ends with the
// same quote character (both ' or both "), without those two characters. The inside is not
// trimmed again; a text without a matching pair is returned trimmed. Views `text`.
std::string_view strip_quotes(std::string_view text);

// The argument of the call form of `name` in `text`: `text` begins with `name`, the rest after
// it, trimmed, begins with "(" and ends with ")" and is at least two characters long; the
// argument is everything strictly between that "(" and that last ")", not trimmed. Nothing
// when `text` is not a call of `name`. Views `text`.
std::optional<std::string_view> call_argument(std::string_view text, std::string_view name);

// `text` split at its first ","; the second part is absent when there is no comma. Views `text`.
std::pair<std::string_view, std::optional<std::string_view>> split_first_comma(std::string_view text);

// `text` split at every "." into segments, neither trimmed nor dropped when empty.
std::vector<std::string> split_dots(std::string_view text);

// A path of node name and field path as a dotted text reads it.
struct DottedPath {
  std::string agent;
  std::vector<std::string> field_path;
};

// The first segment of `text` is the agent, the rest (in order) the field path. A text without
// a "." gives nothing (required dotted path) or the agent alone with an empty path (optional
// dotted path).
std::optional<DottedPath> split_required_path(std::string_view text);
DottedPath split_optional_path(std::string_view text);

}  // namespace agent_proto::binding
