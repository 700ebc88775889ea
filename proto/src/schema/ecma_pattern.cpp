/*
 * Translates an ECMA-262 regular expression into RE2 syntax and compiles it. PatternTranslator
 * walks the pattern once, left to right, and its methods share three pieces of state: the cursor,
 * whether it stands inside a character class, and the growing output. run sends each backslash to
 * escape and each other character to the in-class or the outside handler, and every handler moves
 * the cursor past what it consumed. compile_ecma_pattern gives the translation to RE2 in UTF-8
 * mode with capturing off and a memory cap, and pattern_finds runs an unanchored search with the
 * compiled result.
 */
#include "ecma_pattern.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

namespace agent_proto::schema::detail {
namespace {

// ECMA-262 white space and line terminators, the members of \s, as RE2 class items.
constexpr std::string_view kEcmaSpaceItems =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// Every code point but the line terminators: ECMA-262's "." without the s flag.
constexpr std::string_view kEcmaDot = "[^\\n\\r\\x{2028}\\x{2029}]";
// Every Unicode code point as a single class item: its complement spells ECMA's empty class [],
// which matches nothing, and the item alone spells [^], which matches anything.
constexpr std::string_view kAnyCodePoint = "\\x{0}-\\x{10ffff}";

// Long General_Category names and their short forms, which RE2 knows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kCategoryNames{{
    {"Letter", "L"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"Format", "Cf"},
    {"Private_Use", "Co"},
}};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes RE2's \x{...} escape in lower-case hex, e.g. 0x1F600 gives "\x{1f600}"; the 16-byte
// buffer holds the longest case, "\x{10ffff}".
std::string hex_escape(std::uint32_t code_point) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\x{%x}", static_cast<unsigned>(code_point));
  return std::string(buffer.data());
}

// One pass over the pattern; `in_class` tracks whether the scanner stands inside [...].
class PatternTranslator {
 public:
  explicit PatternTranslator(std::string_view pattern) : pattern_(pattern) {}

  // Backslashes are checked before the in-class state, so "\]" is copied as an escape and does not
  // close a class. The first failing escape ends the run with its message.
  std::expected<std::string, std::string> run() {
    while (i_ < pattern_.size()) {
      const char c = pattern_[i_];
      if (c == '\\') {
        if (auto done = escape(); !done) return std::unexpected(std::move(done).error());
        continue;
      }
      if (in_class_) {
        class_char(c);
        continue;
      }
      outside_char(c);
    }
    return std::move(out_);
  }

 private:
  // A "]" that reaches here ends the class and is still copied, so RE2 sees the same closing
  // bracket.
  void class_char(char c) {
    if (c == ']') in_class_ = false;
    // ECMA-262 takes "[" inside a class literally; RE2 would read "[:" as a POSIX class.
    if (c == '[') {
      out_ += "\\[";
    } else {
      out_ += c;
    }
    ++i_;
  }

  void outside_char(char c) {
    if (c == '[') {
      open_class();
      return;
    }
    if (c == '.') {
      out_ += kEcmaDot;
      ++i_;
      return;
    }
    // "(?<" starts a named group unless it begins a lookbehind "(?<=" or "(?<!". RE2 writes named
    // groups as "(?P<", so only the three-character prefix is rewritten, and the name that follows
    // is copied one character at a time.
    if (c == '(' && pattern_.substr(i_).starts_with("(?<") && !pattern_.substr(i_).starts_with("(?<=") &&
        !pattern_.substr(i_).starts_with("(?<!")) {
      out_ += "(?P<";
      i_ += 3;
      return;
    }
    out_ += c;
    ++i_;
  }

  // At "[": ECMA-262 closes a class at its first "]", so [] matches nothing and [^] anything.
  void open_class() {
    const auto rest = pattern_.substr(i_);
    if (rest.starts_with("[]")) {
      out_ += "[^";
      out_ += kAnyCodePoint;
      out_ += "]";
      i_ += 2;
      return;
    }
    if (rest.starts_with("[^]")) {
      out_ += "[";
      out_ += kAnyCodePoint;
      out_ += "]";
      i_ += 3;
      return;
    }
    in_class_ = true;
    if (rest.starts_with("[^")) {
      out_ += "[^";
      i_ += 2;
    } else {
      out_ += "[";
      i_ += 1;
    }
  }

  // Rewrites only the escapes whose meaning differs between the dialects. Any other escape is
  // copied as the backslash plus one character, including \c with no letter after it and \0
  // followed by a digit. A backslash as the last character is an error.
  std::expected<void, std::string> escape() {
    if (i_ + 1 >= pattern_.size()) return std::unexpected(std::string("\\ at end of pattern"));
    const char e = pattern_[i_ + 1];
    switch (e) {
      case 'u':
        return unicode_escape();
      case 'p':
      case 'P':
        return property_escape(e == 'P');
      case 's':
      case 'S':
        space_escape(e == 'S');
        return {};
      case 'c':
        if (i_ + 2 < pattern_.size() && std::isalpha(static_cast<unsigned char>(pattern_[i_ + 2]))) {
          // \c plus a letter is that letter's code modulo 32, e.g. \cJ: 'J' is 74, 74 % 32 is 10,
          // giving \x{a}; 'j' is 106 and gives the same.
          out_ += hex_escape(static_cast<std::uint32_t>(pattern_[i_ + 2]) % 32);
          i_ += 3;
          return {};
        }
        break;
      case '0':
        // \0 with no digit after it is the NUL character.
        if (i_ + 2 >= pattern_.size() || !std::isdigit(static_cast<unsigned char>(pattern_[i_ + 2]))) {
          out_ += "\\x{0}";
          i_ += 2;
          return {};
        }
        break;
      default:
        break;
    }
    out_ += '\\';
    out_ += e;
    i_ += 2;
    return {};
  }

  // \uXXXX, a surrogate pair of two such escapes, or \u{X...}.
  std::expected<void, std::string> unicode_escape() {
    if (i_ + 2 < pattern_.size() && pattern_[i_ + 2] == '{') {
      const auto close = pattern_.find('}', i_ + 3);
      // Refuses a missing "}", empty braces and more than six hex digits. Six digits keep the sum
      // within 32 bits, and values above U+10FFFF are refused after the loop.
      if (close == std::string_view::npos || close == i_ + 3 || close - (i_ + 3) > 6) {
        return std::unexpected(std::string("malformed \\u{...} escape"));
      }
      std::uint32_t code_point = 0;
      for (std::size_t k = i_ + 3; k < close; ++k) {
        if (!is_hex(pattern_[k])) return std::unexpected(std::string("malformed \\u{...} escape"));
        code_point = code_point * 16 + hex_value(pattern_[k]);
      }
      if (code_point > 0x10FFFF) return std::unexpected(std::string("\\u{...} escape beyond U+10FFFF"));
      out_ += hex_escape(code_point);
      i_ = close + 1;
      return {};
    }
    auto first = read_hex4(i_ + 2);
    if (!first) return std::unexpected(std::string("malformed \\u escape"));
    std::uint32_t code_point = *first;
    i_ += 6;
    if (code_point >= 0xD800 && code_point <= 0xDBFF && pattern_.substr(i_).starts_with("\\u")) {
      auto second = read_hex4(i_ + 2);
      if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
        i_ += 6;
      }
    }
    // Any surrogate still left here is refused: a high one with no low partner, or a low one on
    // its own.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::unexpected(std::string("lone surrogate escape"));
    out_ += hex_escape(code_point);
    return {};
  }

  std::expected<void, std::string> property_escape(bool negated) {
    if (i_ + 2 >= pattern_.size() || pattern_[i_ + 2] != '{') {
      // \pL: a one-letter category, the same in both dialects.
      out_ += pattern_.substr(i_, 3);
      i_ += 3;
      return {};
    }
    const auto close = pattern_.find('}', i_ + 3);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated \\p{...} escape"));
    std::string_view name = pattern_.substr(i_ + 3, close - (i_ + 3));
    // The key=value form is accepted only with the General_Category, Script or Script_Extensions
    // key, in long or short spelling. The value is then looked up exactly like a bare name, so the
    // key does not change the output.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      const auto key = name.substr(0, eq);
      name = name.substr(eq + 1);
      if (key != "General_Category" && key != "gc" && key != "Script" && key != "sc" &&
          key != "Script_Extensions" && key != "scx") {
        return std::unexpected("unknown property \"" + std::string(key) + "\"");
      }
    }
    i_ = close + 1;
    // Cased_Letter is written as the union of Lu, Ll and Lt. Inside a class the three items join
    // the enclosing class. Their complement cannot be written as class items, so \P{LC} inside a
    // class is refused.
    if (name == "Cased_Letter" || name == "LC") {
      if (in_class_ && negated) return std::unexpected(std::string("\\P{LC} inside a class"));
      if (in_class_) {
        out_ += "\\p{Lu}\\p{Ll}\\p{Lt}";
      } else {
        out_ += negated ? "[^\\p{Lu}\\p{Ll}\\p{Lt}]" : "[\\p{Lu}\\p{Ll}\\p{Lt}]";
      }
      return {};
    }
    for (const auto& [long_name, short_name] : kCategoryNames) {
      if (name == long_name) {
        name = short_name;
        break;
      }
    }
    out_ += negated ? "\\P{" : "\\p{";
    out_ += name;
    out_ += '}';
    return {};
  }

  void space_escape(bool negated) {
    i_ += 2;
    if (in_class_) {
      // Inside a class the complement of \s cannot be spelled as a list of items; RE2's own
      // (ASCII) \S stands in for it there.
      if (negated) {
        out_ += "\\S";
      } else {
        out_ += kEcmaSpaceItems;
      }
      return;
    }
    // Outside a class, \s and \S become a class or a negated class of the ECMA white-space items.
    out_ += negated ? "[^" : "[";
    out_ += kEcmaSpaceItems;
    out_ += ']';
  }

  // Reads exactly four hex digits starting at `at`; returns nullopt when fewer than four remain or
  // any of them is not a hex digit.
  std::optional<std::uint32_t> read_hex4(std::size_t at) const {
    if (at + 4 > pattern_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      if (!is_hex(pattern_[k])) return std::nullopt;
      value = value * 16 + hex_value(pattern_[k]);
    }
    return value;
  }

  // Both callers check is_hex first, so the last branch only sees 'A' to 'F'.
  static std::uint32_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    return static_cast<std::uint32_t>(c - 'A' + 10);
  }

  std::string_view pattern_;
  // Index of the next unread pattern character.
  std::size_t i_ = 0;
  bool in_class_ = false;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern) {
  return PatternTranslator(pattern).run();
}

// Translation errors are returned unchanged, and RE2 errors as RE2's own message; with log_errors
// off, the returned message is the only report. pattern_finds only asks whether a match exists, so
// capturing is switched off.
std::expected<std::unique_ptr<const RE2>, std::string> compile_ecma_pattern(std::string_view pattern) {
  auto translated = translate_ecma_pattern(pattern);
  if (!translated) return std::unexpected(std::move(translated).error());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryBudget);
  options.set_never_capture(true);
  auto compiled = std::make_unique<const RE2>(*translated, options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  return compiled;
}

// Unanchored search: true when the pattern matches any substring of the text, e.g. "b" finds
// "abc". A whole-text match needs ^ and $ in the pattern itself.
bool pattern_finds(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace agent_proto::schema::detail
