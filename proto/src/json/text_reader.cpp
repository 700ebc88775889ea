/*
 * Reads JSON text held in one string_view, either into a Json tree (parse_value, parse) or by
 * checking and discarding one value (skip_value, scan_value), with index_ as the single cursor
 * that every method advances. Containers follow a fixed call order. enter() checks the nesting
 * depth, then has_next_element, or next_key plus parse_object_colon, runs once per item with a
 * shared first flag, and end_array or end_object consumes the closing bracket. Strings without
 * escapes come back as views into the text, while escaped ones are rebuilt in scratch_, which the
 * next escaped string overwrites. Errors carry a line and column unless buffered_ is set.
 */
#include "agent_proto/json/text_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "agent_proto/text/utf8.hpp"

namespace agent_proto::json {
namespace {

using namespace syntax;
using text::append_utf8;
using text::utf8_sequence_length;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives the value of one hex digit in either case, or -1 for any other character, which hex4 in
// parse_escape reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Maps the stored kind to the matching Unexpected variant; floating leaves the switch and is
// handled after it, so every kind returns a value.
Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::unsigned_integer: return Unexpected::of_unsigned(unsigned_integer);
    case Kind::signed_integer: return Unexpected::of_signed(signed_integer);
    case Kind::floating: break;
  }
  return Unexpected::of_float(floating);
}

// Uses the same dispatch as unexpected(): an unsigned integer stays unsigned in the Json, so 5
// read from text keeps the number_unsigned type.
Json Number::to_json() const {
  switch (kind) {
    case Kind::unsigned_integer: return Json(unsigned_integer);
    case Kind::signed_integer: return Json(signed_integer);
    case Kind::floating: break;
  }
  return Json(floating);
}

Position TextReader::position_of(std::size_t index) const noexcept {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return Position{.line = 1 + lines, .column = index - start_of_line};
}

// Points at the character last consumed, which is why most error paths advance index_ before
// calling error().
Position TextReader::position() const noexcept { return position_of(index_); }

// Points at the next unread character by asking for one position further, capped at the text size
// so an error at the end of input stays in range.
Position TextReader::peek_position() const noexcept { return position_of(std::min(text_.size(), index_ + 1)); }

// With buffered_ set, the message carries no position at all.
ReadError TextReader::error(std::string_view message) const {
  if (buffered_) return ReadError::custom(std::string(message));
  return ReadError::at(std::string(message), position());
}

ReadError TextReader::peek_error(std::string_view message) const {
  if (buffered_) return ReadError::custom(std::string(message));
  return ReadError::at(std::string(message), peek_position());
}

// Once depth_ has reached kMaxNesting this fails before the opening bracket is consumed, so deeper
// input is rejected instead of recursed into; each success raises depth_ by one.
Result<void> TextReader::enter() {
  if (depth_ >= kMaxNesting) return std::unexpected(peek_error(kRecursionLimitExceeded));
  ++depth_;
  return {};
}

// Expects index_ on the opening quote and leaves it just past the closing one; the returned view
// points into text_.
Result<std::string_view> TextReader::parse_string() {
  ++index_;  // the opening quote
  const std::size_t start = index_;
  // Fast path: no escape; the content is a view into the text.
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return text_.substr(start, index_ - 1 - start);
    }
    // At the first backslash the slow path takes over from start, so the bytes already checked are
    // copied but not scanned again.
    if (c == '\\') return parse_escaped_string(start);
    // Raw control characters, newline and tab included, are rejected inside a string; they must be
    // escaped.
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error(kControlCharacter));
    }
    if (c < 0x80) {
      ++index_;
      continue;
    }
    // Multi-byte UTF-8 is checked here so a returned string holds only well-formed sequences; a
    // length of 0 marks a bad or cut-off sequence.
    const std::size_t length = utf8_sequence_length(text_, index_);
    if (length == 0) {
      ++index_;
      return std::unexpected(error(kInvalidUnicodeCodePoint));
    }
    index_ += length;
  }
  // Reached when the text ends before a closing quote, as in the input "abc with nothing after it.
  return std::unexpected(error(kEofWhileParsingString));
}

// Copies the escape-free prefix into scratch_, then continues the same scan while appending each
// byte or decoded escape. The returned view points into scratch_ and stays valid only until
// scratch_ is next changed, so a caller that reads another string first must copy it.
Result<std::string_view> TextReader::parse_escaped_string(std::size_t start) {
  scratch_.assign(text_.data() + start, index_ - start);
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      ++index_;
      if (auto escaped = parse_escape(); !escaped) return std::unexpected(std::move(escaped).error());
      continue;
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error(kControlCharacter));
    }
    if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++index_;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text_, index_);
    if (length == 0) {
      ++index_;
      return std::unexpected(error(kInvalidUnicodeCodePoint));
    }
    scratch_.append(text_.data() + index_, length);
    index_ += length;
  }
  return std::unexpected(error(kEofWhileParsingString));
}

// Called with index_ just past the backslash; appends the decoded character to scratch_ and leaves
// index_ past the whole escape.
Result<void> TextReader::parse_escape() {
  if (index_ >= text_.size()) return std::unexpected(error(kEofWhileParsingString));
  const char c = text_[index_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(kInvalidEscape));
  }
  // Reads exactly four hex digits, most significant first, and fails on end of text or a non-hex
  // character; "00e9" gives 0xE9.
  auto hex4 = [this]() -> Result<std::uint32_t> {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return std::unexpected(error(kEofWhileParsingString));
      const int digit = hex_value(text_[index_++]);
      if (digit < 0) return std::unexpected(error(kInvalidEscape));
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first).error());
  std::uint32_t code_point = *first;
  // A trailing surrogate with no leading one before it is rejected.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // A leading surrogate must be followed at once by an escaped trailing one.
    if (index_ + 2 > text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
      return std::unexpected(error(kUnexpectedEndOfHexEscape));
    }
    index_ += 2;
    auto second = hex4();
    if (!second) return std::unexpected(std::move(second).error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
  }
  // Every code point reaching here is a scalar value, because surrogates were either paired or
  // rejected above.
  append_utf8(scratch_, code_point);
  return {};
}

// Checks the full JSON number grammar while collecting the integer digits in significand, then
// picks a kind. Plain integers stay exact, while anything with a fraction, an exponent or too many
// digits is converted from the text as a double.
Result<Number> TextReader::parse_number() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) ++index_;

  // Integer part: one '0', or a digit 1-9 followed by digits.
  if (index_ >= text_.size()) return std::unexpected(error(kEofWhileParsingValue));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero must stand alone, so "01" fails at the '1'.
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // significand * 10 + digit exceeds UINT64_MAX exactly when significand > (UINT64_MAX -
      // digit) / 10. After that the digits are still consumed, but the value is left to the
      // floating conversion, so 18446744073709551616 becomes a double.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error(kInvalidNumber));
  }

  bool is_float = false;
  if (peek() == '.') {
    ++index_;
    // A '.' must be followed by a digit: "1." at the end is an end-of-value error and "1.e5" an
    // invalid number.
    if (!is_digit(peek())) {
      return std::unexpected(peek_error(peek() == kEnd ? kEofWhileParsingValue : kInvalidNumber));
    }
    while (is_digit(peek())) ++index_;
    is_float = true;
  }
  // The exponent takes an optional sign and then at least one digit, so "1e" and "1e+" fail.
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return std::unexpected(error(kEofWhileParsingValue));
    if (!is_digit(text_[index_++])) return std::unexpected(error(kInvalidNumber));
    while (is_digit(peek())) ++index_;
    is_float = true;
  }

  Number number;
  if (!is_float && !overflow) {
    if (!negative) {
      number.kind = Number::Kind::unsigned_integer;
      number.unsigned_integer = significand;
      return number;
    }
    // A negative integer is signed when it fits; "-0" and anything below i64's range is a double.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      number.kind = Number::Kind::signed_integer;
      number.signed_integer = static_cast<std::int64_t>(0 - significand);
      return number;
    }
  }
  number.kind = Number::Kind::floating;
  // The whole token from start, sign included, is converted, not just the collected significand.
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  const auto converted = std::from_chars(begin, end, number.floating);
  if (converted.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart (underflow goes
    // to zero or a subnormal, overflow to infinity).
    const std::string copy(begin, end);
    number.floating = std::strtod(copy.c_str(), nullptr);
  }
  // After the strtod fallback an underflow is kept as zero or a subnormal, while an overflow such
  // as 1e400 becomes infinity and is rejected here.
  if (!std::isfinite(number.floating)) return std::unexpected(error(kNumberOutOfRange));
  return number;
}

Result<Json> TextReader::parse_literal() {
  // Callers dispatch here only on 'n', 't' or 'f', and any other first character is checked
  // against "alse". For "nul" at the end of text the error is end of value; for "nulx" it is an
  // unexpected identifier.
  const char first = text_[index_++];
  const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
  if (auto ident = parse_ident(rest); !ident) return std::unexpected(std::move(ident).error());
  if (first == 'n') return Json(nullptr);
  return Json(first == 't');
}

Result<void> TextReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(kEofWhileParsingValue));
    if (text_[index_++] != expected) return std::unexpected(error(kExpectedSomeIdent));
  }
  return {};
}

Result<void> TextReader::parse_object_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return {};
  }
  return std::unexpected(peek_error(c == kEnd ? kEofWhileParsingObject : kExpectedColon));
}

// Call this once before each array element with the same first flag, starting true; it never
// consumes ']', leaving that to end_array. For "[1,]" the second call consumes the comma, sees ']'
// and reports a trailing comma; in "[1 2]" it fails at the '2'.
Result<bool> TextReader::has_next_element(bool& first) {
  const int c = skip_whitespace();
  if (c == kEnd) return std::unexpected(peek_error(kEofWhileParsingList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
  ++index_;
  const int next = skip_whitespace();
  if (next == ']') return std::unexpected(peek_error(kTrailingComma));
  if (next == kEnd) return std::unexpected(peek_error(kEofWhileParsingValue));
  return true;
}

// This is the object counterpart of has_next_element. It returns an empty optional at '}' without
// consuming it; otherwise it consumes any separating comma and then the key string. The first call
// never expects a comma, so "{,}" fails because the key is not a string.
Result<std::optional<std::string_view>> TextReader::next_key(bool& first) {
  int c = skip_whitespace();
  if (c == kEnd) return std::unexpected(peek_error(kEofWhileParsingObject));
  if (c == '}') return std::optional<std::string_view>();
  if (first) {
    first = false;
  } else if (c == ',') {
    ++index_;
    c = skip_whitespace();
  } else {
    return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
  }
  if (c == '"') {
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key).error());
    return std::optional<std::string_view>(*key);
  }
  if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  if (c == kEnd) return std::unexpected(peek_error(kEofWhileParsingValue));
  return std::unexpected(peek_error(kKeyMustBeAString));
}

// Consumes the closing ']' after the element loop. If a comma is next instead, a following ']' is
// reported as a trailing comma and anything else as trailing characters.
Result<void> TextReader::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return {};
  }
  if (c == ',') {
    ++index_;
    const int next = skip_whitespace();
    return std::unexpected(peek_error(next == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(peek_error(c == kEnd ? kEofWhileParsingList : kTrailingCharacters));
}

// Consumes the closing '}'; a comma found here is reported as a trailing comma without being
// consumed.
Result<void> TextReader::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error(c == kEnd ? kEofWhileParsingObject : kTrailingCharacters));
}

// Consumes the given closing bracket only when it is the next non-whitespace character, and never
// reports an error.
void TextReader::close_after_error(char closing) noexcept {
  if (skip_whitespace() == static_cast<unsigned char>(closing)) ++index_;
}

Result<void> TextReader::skip_value() { return skip_value(false); }

Result<void> TextReader::scan_value() { return skip_value(true); }

// Walks one value with the same grammar and depth limit as parse_value but builds nothing; strings
// are still checked for escapes and UTF-8.
Result<void> TextReader::skip_value(bool check_numbers) {
  const int c = skip_whitespace();
  switch (c) {
    case kEnd:
      return std::unexpected(peek_error(kEofWhileParsingValue));
    case 'n':
    case 't':
    case 'f': {
      auto literal = parse_literal();
      if (!literal) return std::unexpected(std::move(literal).error());
      return {};
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s).error());
      return {};
    }
    case '[': {
      // Errors are returned as soon as they occur, so on failure index_ is left where reading
      // stopped.
      if (auto entered = enter(); !entered) return entered;
      Nested nested(*this);
      ++index_;
      bool first = true;
      while (true) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        if (auto element = skip_value(check_numbers); !element) return element;
      }
      return end_array();
    }
    case '{': {
      if (auto entered = enter(); !entered) return entered;
      Nested nested(*this);
      ++index_;
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) break;
        if (auto colon = parse_object_colon(); !colon) return colon;
        if (auto member = skip_value(check_numbers); !member) return member;
      }
      return end_object();
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    if (check_numbers) {
      auto number = parse_number();
      if (!number) return std::unexpected(std::move(number).error());
      return {};
    }
    // Form only: the same grammar, without converting the digits.
    auto number = parse_number();
    // With check_numbers off, out of range is the only number error ignored: 1e400 passes while
    // "1." still fails.
    if (!number && number.error().message() != kNumberOutOfRange) return std::unexpected(std::move(number).error());
    return {};
  }
  return std::unexpected(peek_error(kExpectedSomeValue));
}

// Builds a Json tree recursively; each array or object level passes through enter() before its
// bracket is consumed.
Result<Json> TextReader::parse_value() {
  const int c = skip_whitespace();
  switch (c) {
    case kEnd:
      return std::unexpected(peek_error(kEofWhileParsingValue));
    case 'n':
    case 't':
    case 'f':
      return parse_literal();
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s).error());
      return Json(std::string(*s));
    }
    case '[': {
      if (auto entered = enter(); !entered) return std::unexpected(std::move(entered).error());
      Nested nested(*this);
      ++index_;
      Json value(Json::value_t::array);
      auto& elements = value.get_ref<Json::array_t&>();
      bool first = true;
      while (true) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        auto element = parse_value();
        if (!element) return element;
        elements.push_back(std::move(*element));
      }
      if (auto end = end_array(); !end) return std::unexpected(std::move(end).error());
      return value;
    }
    case '{': {
      if (auto entered = enter(); !entered) return std::unexpected(std::move(entered).error());
      Nested nested(*this);
      ++index_;
      Json value(Json::value_t::object);
      auto& members = value.get_ref<Json::object_t&>();
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) break;
        // The key is copied before the member is read because an escaped key lives in scratch_,
        // and an escaped string inside the member would overwrite it.
        std::string name(**key);
        if (auto colon = parse_object_colon(); !colon) return std::unexpected(std::move(colon).error());
        auto member = parse_value();
        if (!member) return member;
        // A key given twice keeps its last value. Keys often arrive in ascending order (every
        // object this system writes from a value does), so the end is tried first.
        members.insert_or_assign(members.end(), std::move(name), std::move(*member));
      }
      if (auto end = end_object(); !end) return std::unexpected(std::move(end).error());
      return value;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto number = parse_number();
    if (!number) return std::unexpected(std::move(number).error());
    return number->to_json();
  }
  return std::unexpected(peek_error(kExpectedSomeValue));
}

// Builds an invalid-type error that names what the text holds instead of expected. Scalars are
// read and consumed so the error can quote their value, while for '[' and '{' nothing is consumed.
// If the scalar itself is malformed, that syntax error is returned instead.
ReadError TextReader::invalid_type(std::string_view expected) {
  const int c = peek();
  // This is a placeholder only; every case below either replaces it or returns.
  ReadError failure = ReadError::custom("");
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      auto literal = parse_literal();
      if (!literal) return std::move(literal).error();
      failure = ReadError::invalid_type(Unexpected::of(*literal), expected);
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      failure = ReadError::invalid_type(Unexpected::of_string(*s), expected);
      break;
    }
    case '[':
      failure = ReadError::invalid_type(Unexpected::sequence(), expected);
      break;
    case '{':
      failure = ReadError::invalid_type(Unexpected::map(), expected);
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto number = parse_number();
        if (!number) return std::move(number).error();
        failure = ReadError::invalid_type(number->unexpected(), expected);
        break;
      }
      return peek_error(c == kEnd ? kEofWhileParsingValue : kExpectedSomeValue);
  }
  place(failure);
  return failure;
}

// Only whitespace may follow the value, so "1 2" fails at the '2'.
Result<void> TextReader::end() {
  if (skip_whitespace() != kEnd) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

// Parses exactly one value and requires that nothing but whitespace follows it.
Result<Json> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.parse_value();
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

}  // namespace agent_proto::json
