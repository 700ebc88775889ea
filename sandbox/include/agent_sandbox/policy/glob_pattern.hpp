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
// Matching walks the pattern and the text once with a single backtracking point (the last
// "*"), so it neither recurses nor grows with the input beyond the compiled pattern.

#include <optional>
#include <string_view>
#include <vector>

namespace agent_sandbox::policy {

class GlobPattern {
 public:
  // The compiled pattern of `text`, or none when `text` is not a valid pattern (a "[" without
  // its closing "]"). Pure; cannot fail otherwise.
  [[nodiscard]] static std::optional<GlobPattern> compile(std::string_view text);

  // Whether the pattern matches the whole of `text`, each character of `text` taken literally
  // (a "*" in `text` is matched only by "*", "?" or a class holding "*"). Pure.
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind : unsigned char { literal, any_one, any_run, class_in, class_out };
  struct Token {
    Kind kind = Kind::literal;
    char32_t literal = 0;
    std::vector<Range> ranges;  // for the two class kinds
  };

  [[nodiscard]] bool matches_one(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
};

// Whether the capability entry `entry` covers the text `text`: when the two are identical, or
// when `entry` is a valid pattern that matches the whole of `text`. An entry that is not a valid
// pattern covers only its identical text. Pure.
[[nodiscard]] bool covers(std::string_view entry, std::string_view text);

}  // namespace agent_sandbox::policy
