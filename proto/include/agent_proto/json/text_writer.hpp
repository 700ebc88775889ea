#pragma once

// Writes JSON text: compact (no white space between tokens) or indented by two spaces per
// level. Used for JSON values (object keys come out in ascending byte order, as the value holds
// them) and by the record codec for records written straight to text: keys in declaration
// order, or, for text that stands for a JSON value (a message payload on the wire), in
// ascending byte order at every level, so that the text is the very one the record's JSON value
// would give. Numbers follow one project-wide form, described at `append_double`. The writer does
// not check that calls nest correctly: an unbalanced sequence of calls is a programming error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

enum class Layout : std::uint8_t { compact, indented };

// The order in which the record codec writes the keys of records, tagged values and hashed
// maps: as declared (records; maps in their iteration order), or in ascending byte order, as a
// JSON value holds them.
enum class KeyOrder : std::uint8_t { declared, ascending };

// Appends the shortest decimal text that reads back to the same double, always with a fraction
// or an exponent. Plain decimal is used when the decimal exponent of the value lies in -5..15
// (0.00001 .. 999999999999999.9), with ".0" added to whole numbers ("1.0", "1000000.0");
// outside that range the exponent form is used with no "+" and no padding ("1e16",
// "1.5e-7", "-2.5e300"). NaN and the infinities are not written by this function: JSON has no
// form for them, and the writers below put null in their place.
void append_double(std::string& out, double value);

// The same form as a new string; NaN and the infinities come out as "NaN", "inf" and "-inf"
// (used only inside error messages).
std::string format_double(double value);

// Appends `text` as a JSON string: quotes, \" and \\, the short escapes \b \f \n \r \t, \u00XX
// (lower-case hex) for other control characters; well-formed UTF-8 unchanged. Bytes that are not
// well-formed UTF-8 (a text taken from a file name, a program's output or a peer) are written as
// U+FFFD, each maximal ill-formed part as one, as text::to_utf8_lossy does: the text written is
// always UTF-8, so every JSON reader accepts it. Returns the number of parts so replaced.
std::size_t append_quoted(std::string& out, std::string_view text);

class TextWriter {
 public:
  // Appends to `out`, which the caller owns and keeps alive while the writer is used.
  explicit TextWriter(std::string& out, Layout layout = Layout::compact, KeyOrder order = KeyOrder::declared)
      : out_(out), layout_(layout), order_(order) {}

  // The key order asked of the record codec; the writer itself writes keys as it is given them.
  KeyOrder key_order() const { return order_; }

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // A non-finite value is written as null.
  void floating(double value);
  void string(std::string_view value);

  void begin_object();
  // Writes the key of the next member of the open object; its value follows.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // Writes a whole JSON value; object keys in the order the value holds them (ascending bytes).
  void value(const Json& value);

  // How many ill-formed parts of the strings and keys written so far came out as U+FFFD; 0 when
  // every text was well-formed UTF-8. A caller that keeps texts exactly or not at all (a store)
  // refuses the output when it is not 0.
  [[nodiscard]] std::size_t replaced() const noexcept { return replaced_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Layout layout_;
  KeyOrder order_;
  // One entry per open container: whether it has no member yet.
  std::vector<bool> empty_;
  // Set between key() and the member's value.
  bool after_key_ = false;
  std::size_t replaced_ = 0;
};

// A JSON value as compact text.
std::string dump(const Json& value);
// A JSON value as indented text.
std::string dump_indented(const Json& value);

// A JSON value as compact text that stands for it exactly, for a store that keeps texts exactly
// or not at all: fails, with the reason as text, when a string or key in it is not well-formed
// UTF-8 ("a text is not valid UTF-8": `dump` would have replaced bytes), or when the text cannot
// be held ("out of memory", "the text is too long").
[[nodiscard]] std::expected<std::string, std::string> dump_exact(const Json& value);

}  // namespace agent_proto::json
