#pragma once

// The wildcard language of sandbox capability entries, and the covering rule built on it. A
// pattern is made of "?" (any one character), "*" (any run of characters, possibly empty),
// bracket classes ("[abc]", "[a-z]", "[!0-9]" for any character outside the class; a "]" right
// after "[" or "[!" belongs to the class, a "-" first or last in it stands for itself) and
// literal characters. Characters are Unicode code points of UTF-8 text (a byte that is not part
// of a well-formed sequence counts as one character of its own); matching is case-sensitive and
// covers the whole text; "/" and a leading "." are ordinary characters, so "*" also matches
// across "/". There is no escape character. A text with an unclosed bracket is not a pattern.
//
// One option widens "**": compiled with `double_star_matches_zero_components`, a "**" that is a
// whole path component (at the start of the pattern or right after a "/") and is followed by
// "/" matches zero or more whole components: "/data/**/x" matches "/data/x" as well as
// "/data/a/b/x", and "**/x" matches "x". Without the option, and for every other "**", two stars
// match what one does. A "**" at the end of a pattern is unchanged by the option ("/data/**"
// does not match "/data").
//
// Matching walks the pattern and the text once with a single backtracking point (the last
// "*" or "**/"), so it neither recurses nor grows with the input beyond the compiled pattern.

#include <optional>
#include <string_view>
#include <vector>

namespace agent_sandbox::policy {

// How a pattern is read; the defaults are the sandbox's own language.
struct GlobOptions {
  // A whole-component "**" followed by "/" also matches zero components (see above).
  bool double_star_matches_zero_components = false;
};

class GlobPattern {
 public:
  // The compiled pattern of `text` read with `options`, or none when `text` is not a valid
  // pattern (a "[" without its closing "]"). Pure; cannot fail otherwise.
  [[nodiscard]] static std::optional<GlobPattern> compile(std::string_view text, GlobOptions options = {});

  // Whether the pattern matches the whole of `text`, each character of `text` taken literally
  // (a "*" in `text` is matched only by "*", "?" or a class holding "*"). Pure.
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  // `any_components` is a whole-component "**/" read with the option: it matches an empty run
  // or a run that ends with "/".
  enum class Kind : unsigned char { literal, any_one, any_run, any_components, class_in, class_out };
  struct Token {
    Kind kind = Kind::literal;
    char32_t literal = 0;
    std::vector<Range> ranges;  // for the two class kinds
  };

  [[nodiscard]] bool matches_one(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
};

// Whether the capability entry `entry` covers the text `text`: when the two are identical, or
// when `entry`, read with `options`, is a valid pattern that matches the whole of `text`. An
// entry that is not a valid pattern covers only its identical text. Pure.
[[nodiscard]] bool covers(std::string_view entry, std::string_view text, GlobOptions options = {});

}  // namespace agent_sandbox::policy
