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

std::optional<GlobPattern> GlobPattern::compile(std::string_view text, GlobOptions options) {
  const std::vector<char32_t> chars = characters_of(text);
  GlobPattern pattern;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    Token token;
    const bool starts_component = i == 0 || chars[i - 1] == U'/';
    if (options.double_star_matches_zero_components && starts_component && i + 2 < chars.size() &&
        c == U'*' && chars[i + 1] == U'*' && chars[i + 2] == U'/') {
      token.kind = Kind::any_components;
      i += 3;
    } else if (c == U'?') {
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
    case Kind::any_components:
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
  const auto is_run = [this](std::size_t t) {
    return t < tokens_.size() && (tokens_[t].kind == Kind::any_run || tokens_[t].kind == Kind::any_components);
  };
  std::size_t t = 0;  // next token
  std::size_t c = 0;  // next character
  // The last run token seen and the end of the characters it takes so far: on a mismatch the
  // run takes more ("*" one character, "**/" up to and including the next "/") and matching
  // resumes after it. Only the last run is kept: the text before a run token always ends where
  // its fixed tokens end, and a "**/" follows a "/" or starts the pattern, so whatever an
  // earlier run could still take, this one takes instead.
  std::optional<std::size_t> run_token;
  std::size_t run_end = 0;
  while (c < chars.size()) {
    if (is_run(t)) {
      run_token = t;
      run_end = c;
      ++t;
      continue;
    }
    if (t < tokens_.size() && matches_one(tokens_[t], chars[c])) {
      ++t;
      ++c;
      continue;
    }
    if (!run_token) return false;
    if (tokens_[*run_token].kind == Kind::any_run) {
      ++run_end;
    } else {
      while (run_end < chars.size() && chars[run_end] != U'/') ++run_end;
      if (run_end == chars.size()) return false;
      ++run_end;
    }
    t = *run_token + 1;
    c = run_end;
  }
  while (is_run(t)) ++t;
  return t == tokens_.size();
}

bool covers(std::string_view entry, std::string_view text, GlobOptions options) {
  if (entry == text) return true;
  const auto pattern = GlobPattern::compile(entry, options);
  return pattern && pattern->matches(text);
}

}  // namespace agent_sandbox::policy
