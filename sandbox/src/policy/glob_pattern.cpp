#include "agent_sandbox/policy/glob_pattern.hpp"

#include <cstddef>
#include <utility>

#include "agent_proto/text/utf8.hpp"

namespace agent_sandbox::policy {
namespace {

// Marks a byte that is not part of a well-formed UTF-8 sequence: such a byte is a character of
// its own, distinct from every code point, and equal only to the same byte.
constexpr char32_t kRawByteBase = 0x110000;

// The characters of `text`, decoded once so that both sides of a match compare code points.
std::vector<char32_t> characters_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = agent_proto::text::utf8_sequence_length(text, i);
    if (length == 0) {
      out.push_back(kRawByteBase + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    out.push_back(agent_proto::text::decode_utf8(text, i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view text) {
  const std::vector<char32_t> chars = characters_of(text);
  GlobPattern pattern;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    Token token;
    if (c == U'?') {
      token.kind = Kind::any_one;
      ++i;
    } else if (c == U'*') {
      ++i;
      // Runs of "*" match what one "*" matches.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Kind::any_run) continue;
      token.kind = Kind::any_run;
    } else if (c == U'[') {
      std::size_t j = i + 1;
      token.kind = Kind::class_in;
      if (j < chars.size() && chars[j] == U'!') {
        token.kind = Kind::class_out;
        ++j;
      }
      // A "]" right after the opening belongs to the class.
      const std::size_t first = j;
      while (j < chars.size() && (chars[j] != U']' || j == first)) {
        // "a-b" is a range unless the "-" is the class's last character.
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          token.ranges.push_back(Range{chars[j], chars[j + 2]});
          j += 3;
        } else {
          token.ranges.push_back(Range{chars[j], chars[j]});
          ++j;
        }
      }
      if (j >= chars.size()) return std::nullopt;
      i = j + 1;
    } else {
      token.literal = c;
      ++i;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool GlobPattern::matches_one(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::literal:
      return token.literal == c;
    case Kind::any_one:
      return true;
    case Kind::any_run:
      return false;
    case Kind::class_in:
    case Kind::class_out: {
      bool inside = false;
      for (const Range& range : token.ranges) {
        if (c >= range.first && c <= range.last) {
          inside = true;
          break;
        }
      }
      return inside == (token.kind == Kind::class_in);
    }
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::vector<char32_t> chars = characters_of(text);
  std::size_t t = 0;  // next token
  std::size_t c = 0;  // next character
  // The last "*" seen and the character it was first tried against: on a mismatch the "*"
  // takes one more character and matching resumes after it.
  std::optional<std::size_t> star_token;
  std::size_t star_char = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Kind::any_run) {
      star_token = t;
      star_char = c;
      ++t;
      continue;
    }
    if (t < tokens_.size() && matches_one(tokens_[t], chars[c])) {
      ++t;
      ++c;
      continue;
    }
    if (!star_token) return false;
    t = *star_token + 1;
    c = ++star_char;
  }
  while (t < tokens_.size() && tokens_[t].kind == Kind::any_run) ++t;
  return t == tokens_.size();
}

bool covers(std::string_view entry, std::string_view text) {
  if (entry == text) return true;
  const auto pattern = GlobPattern::compile(entry);
  return pattern && pattern->matches(text);
}

}  // namespace agent_sandbox::policy
