#pragma once

// The error of every JSON reader and of the record codec: one message built from a small set of
// templates ("invalid type: {}, expected {}", "missing field `{}`", ...), and, for failures found
// while reading JSON text, the line and column at which the reader stood. All message texts of
// the codec are assembled here and nowhere else. This header does no reading itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

// Where a failure was found in JSON text: 1-based line, and column as the number of bytes of
// that line consumed before the failure.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// What a reader found in place of what it expected, rendered into the error text as "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map";
// a value of a kind that JSON does not have (a TOML date-time) is rendered in its own words.
// A string is viewed, not owned: the description is rendered before the viewed text goes away.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map, other };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0.0;
  std::string_view string;

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool v) {
    Unexpected u = with(Kind::boolean);
    u.boolean = v;
    return u;
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    Unexpected u = with(Kind::unsigned_integer);
    u.unsigned_integer = v;
    return u;
  }
  static Unexpected of_signed(std::int64_t v) {
    Unexpected u = with(Kind::signed_integer);
    u.signed_integer = v;
    return u;
  }
  static Unexpected of_float(double v) {
    Unexpected u = with(Kind::floating);
    u.floating = v;
    return u;
  }
  static Unexpected of_string(std::string_view v) {
    Unexpected u = with(Kind::string);
    u.string = v;
    return u;
  }
  static Unexpected sequence() { return with(Kind::sequence); }
  static Unexpected map() { return with(Kind::map); }
  // A value of a kind JSON does not have, rendered as `description` unchanged ("date-time").
  static Unexpected other(std::string_view description) {
    Unexpected u = with(Kind::other);
    u.string = description;
    return u;
  }

  // The kind of a JSON value, with its content for scalars. A non-negative integer counts as
  // unsigned whichever integer form the value holds.
  static Unexpected of(const Json& value);

  // The rendering used inside error messages.
  std::string describe() const;

  // The same kind with its content left out: "null", "boolean", "integer", "floating point",
  // "string", "sequence" or "map". For values that must not appear in an error text, such as a
  // secret given as a value of the wrong type.
  Unexpected without_content() const;

 private:
  static Unexpected with(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
};

// One reading failure. Built only through the named constructors below, which fix the wording.
class ReadError {
 public:
  // "invalid type: {found}, expected {expected}"
  static ReadError invalid_type(const Unexpected& found, std::string_view expected);
  // "invalid value: {found}, expected {expected}"
  static ReadError invalid_value(const Unexpected& found, std::string_view expected);
  // "invalid length {length}, expected {expected}"
  static ReadError invalid_length(std::size_t length, std::string_view expected);
  // "unknown variant `{given}`, expected {one of the texts}"; `given` is quoted unchanged.
  static ReadError unknown_variant(std::string_view given, std::span<const std::string_view> expected);
  // "missing field `{name}`"
  static ReadError missing_field(std::string_view name);
  // "duplicate field `{name}`"
  static ReadError duplicate_field(std::string_view name);
  // "duplicate entry with key {key}", the key quoted as `quote_debug` does: a key given twice in
  // a map whose reader refuses repeated keys.
  static ReadError duplicate_entry(std::string_view key);
  // A message of its own wording, such as the untagged-enumeration failure or a syntax error.
  static ReadError custom(std::string message);
  // A message found at a known place in JSON text.
  static ReadError at(std::string message, Position position);

  // The message without position.
  const std::string& message() const { return message_; }
  // The place in JSON text, when the failure was found while reading text.
  const std::optional<Position>& position() const { return position_; }
  // The message, followed by " at line {} column {}" when a position is known.
  std::string text() const;

  // Sets the position unless one is already set. Text readers call this as the error passes
  // out of the value being read, so the innermost reader's place wins.
  void place(Position position) {
    if (!position_) position_ = position;
  }

 private:
  explicit ReadError(std::string message) : message_(std::move(message)) {}

  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, ReadError>;

// The expectation text "`a`", "`a` or `b`" or "one of `a`, `b`, `c`" of unknown-variant errors.
std::string one_of(std::span<const std::string_view> texts);

// "1 element in sequence" or "{n} elements in sequence": the expectation when buffered content
// holds more array elements than a record has fields.
std::string elements_in_sequence(std::size_t n);

// A text quoted and escaped as error messages and diagnostic renderings show it: in double
// quotes, with \", \\, \t, \r, \n and \0, and \u{..} (the code point in lower-case hex) for every
// other code point that is not printable (text/printable.hpp: controls, format characters,
// separators other than the plain space, private-use and unassigned code points). A byte that
// is not part of well-formed UTF-8 is shown as \x and its two hex digits.
std::string quote_debug(std::string_view text);

}  // namespace agent_proto::json

// In unoptimised builds the results of the commonest kinds are compiled once, in read_error.cpp,
// rather than in every unit that reads such a value; optimised builds instantiate them where
// they are used, so that they can be inlined.
#ifndef __OPTIMIZE__
extern template class std::expected<void, agent_proto::json::ReadError>;
extern template class std::expected<bool, agent_proto::json::ReadError>;
extern template class std::expected<double, agent_proto::json::ReadError>;
extern template class std::expected<std::uint64_t, agent_proto::json::ReadError>;
extern template class std::expected<std::uint32_t, agent_proto::json::ReadError>;
extern template class std::expected<std::int64_t, agent_proto::json::ReadError>;
extern template class std::expected<std::string, agent_proto::json::ReadError>;
extern template class std::expected<agent_proto::Json, agent_proto::json::ReadError>;
extern template class std::expected<std::optional<std::string>, agent_proto::json::ReadError>;
extern template class std::expected<std::optional<std::string_view>, agent_proto::json::ReadError>;
#endif
