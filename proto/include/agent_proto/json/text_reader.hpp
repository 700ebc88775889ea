#pragma once

// A pull reader over one JSON text: the lowest layer of every text reader of the system (the
// JSON value parser and the record codec reading straight from text). It hands out tokens and
// scalars one at a time, keeps the byte index it has reached, and builds each syntax error at the
// line and column where it was found. Nesting deeper than `kMaxNesting` is refused. It holds no
// JSON value of its own and does not decide what a record is; that is the codec's part.
//
// Positions: `position()` is the place after the bytes consumed so far; `peek_position()` also
// counts the next, not yet consumed, byte. Lines count from 1; a column is the number of bytes of
// its line up to that place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"

namespace agent_proto::json {

// The wording of the reader's syntax errors.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// A number as read from text: a non-negative integer is unsigned, a negative integer is signed,
// anything with a fraction or an exponent (and any integer too large for 64 bits, and "-0") is a
// finite double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };

  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0.0;

  Unexpected unexpected() const;
  Json to_json() const;
};

class TextReader {
 public:
  static constexpr int kEnd = -1;

  // Reads `text`, which the caller keeps alive while the reader is used. A buffered reader
  // reads content that an earlier reader has already checked and set aside (the inside of a
  // tagged or untagged value): its errors carry no position, and the codec applies the rules of
  // buffered content to it.
  explicit TextReader(std::string_view text, bool buffered = false) noexcept : text_(text), buffered_(buffered) {}
  // The reader only views its text: a temporary string would be gone before it is read.
  template <class S>
    requires(std::is_same_v<S, std::string>)
  TextReader(S&& text, bool buffered = false) = delete;

  bool buffered() const noexcept { return buffered_; }

  // Skips JSON white space (space, tab, line feed, carriage return) and returns the next byte
  // without consuming it, or kEnd at the end of the text.
  int skip_whitespace() noexcept {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return kEnd;
  }
  int peek() const noexcept { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : kEnd; }
  void eat() noexcept { ++index_; }
  std::size_t index() const noexcept { return index_; }
  std::string_view text() const noexcept { return text_; }

  Position position() const noexcept;
  Position peek_position() const noexcept;
  // An error with `message` at position() or at peek_position().
  ReadError error(std::string_view message) const;
  ReadError peek_error(std::string_view message) const;
  // Gives `error` the current position() unless it has one (never, in a buffered reader).
  void place(ReadError& error) const {
    if (!buffered_) error.place(position());
  }

  // The nesting bound. `enter` is called at an opening bracket that is about to be consumed: past
  // the bound it fails with "recursion limit exceeded" at that bracket. Every successful `enter`
  // is paired with one `leave`; `Nested` does that pairing.
  Result<void> enter();
  void leave() noexcept { --depth_; }

  // At a double quote: reads the string and returns its content, unescaped and checked to be
  // UTF-8. The view points into the text, or into a buffer of the reader that the next string
  // read overwrites.
  Result<std::string_view> parse_string();
  // At '-' or a digit: reads one number. A number too large for a double fails with
  // "number out of range".
  Result<Number> parse_number();
  // After the first letter of a literal has been consumed: checks that the rest follows.
  Result<void> parse_ident(std::string_view rest);
  // At 'n', 't' or 'f': reads null, true or false.
  Result<Json> parse_literal();
  // At the next member's colon (white space allowed before it).
  Result<void> parse_object_colon();

  // Iteration inside an array whose '[' has been consumed: true when another element follows
  // (its separator consumed), false at the closing bracket (not consumed). `first` is true
  // before the first element and is cleared by the call.
  Result<bool> has_next_element(bool& first);
  // Iteration inside an object whose '{' has been consumed: the next key, or nothing at the
  // closing brace (not consumed). The colon after the key is not consumed.
  Result<std::optional<std::string_view>> next_key(bool& first);
  // After the last element or member: consumes the closing bracket or brace, or fails with the
  // error that the byte standing there calls for ("trailing characters", "trailing comma", ...).
  Result<void> end_array();
  Result<void> end_object();
  // After a failure inside a container: steps over white space and over the container's closing
  // byte when it stands next, so that the failure is placed after the container it ended.
  void close_after_error(char closing) noexcept;

  // Skips one value, checking its syntax and nesting. Numbers are checked for their form only.
  Result<void> skip_value();
  // Skips one value as when it is buffered for a later read: as `skip_value`, and numbers must
  // also fit a double.
  Result<void> scan_value();
  // Reads one value into a JSON value. In an object a key given twice keeps its last value.
  Result<Json> parse_value();
  // At a value that is not of the kind `expected`: consumes it when it is a scalar and returns
  // "invalid type: {found}, expected {expected}" at the place after it; a syntax error instead
  // when no value starts here.
  ReadError invalid_type(std::string_view expected);
  // After the top-level value: fails with "trailing characters" unless only white space follows.
  Result<void> end();

 private:
  Result<void> skip_value(bool check_numbers);
  Result<std::string_view> parse_escaped_string(std::size_t start);
  Result<void> parse_escape();
  Position position_of(std::size_t index) const noexcept;

  std::string_view text_;
  bool buffered_ = false;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
  std::string scratch_;
};

// Holds one level of nesting of a TextReader from a successful `enter` until it goes out of scope.
class Nested {
 public:
  explicit Nested(TextReader& reader) noexcept : reader_(&reader) {}
  Nested(Nested&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
  Nested& operator=(Nested&&) = delete;
  ~Nested() {
    if (reader_) reader_->leave();
  }

 private:
  TextReader* reader_;
};

// Reads one whole JSON text into a value: white space may surround the value, nothing else may
// follow it. Errors carry their position.
[[nodiscard]] Result<Json> parse(std::string_view text);

}  // namespace agent_proto::json
