/*
 * Writes Json values as JSON text, either compact or indented by two spaces per level, and formats
 * doubles with the shortest digits that read back to the same value. TextWriter appends to a
 * caller's string through a stream of calls: begin_object, then key followed by one value per
 * member, then end_object, with arrays alike. empty_ holds one flag per open container saying
 * whether it is still empty, which decides commas and line breaks. Strings pass through
 * append_quoted, which counts replaced non-UTF-8 bytes so dump_exact can refuse output that
 * altered text.
 */
#include "agent_proto/json/text_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "agent_proto/text/utf8.hpp"

namespace agent_proto::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// True when none of the eight bytes of `word` needs more than copying inside a JSON string: no
// control character, no '"', no '\\' and no byte of 0x80 or more (which is checked as UTF-8).
constexpr bool copies_as_is(std::uint64_t word) {
  // kOnes repeats a byte across all eight lanes. has_zero_byte is the usual subtract-and-mask test
  // for a zero lane, and XOR with a repeated '"' or '\\' turns a matching byte into zero.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool high = (word & kHighs) != 0;
  const bool control = ((word - 0x20 * kOnes) & ~word & kHighs) != 0;
  return !high && !control && !has_zero_byte(word ^ ('"' * kOnes)) && !has_zero_byte(word ^ ('\\' * kOnes));
}

}  // namespace

void append_double(std::string& out, double value) {
  // std::to_chars in scientific form gives the shortest round-trip digits; they are then laid
  // out by the thresholds documented in the header.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The text before 'e' holds the significant digits with at most one '.', which is dropped:
  // "1.2345e+03" gives digits "12345" and exponent 3.
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  char digits[20];
  std::size_t length = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[length++] = *q;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);

  // The value is 0.d1d2..dn * 10^kk, so the decimal point stands after kk digits.
  const int n = static_cast<int>(length);
  const int kk = exponent + 1;
  // Four layouts are chosen by kk. 100.0 has digits "1" and kk 3 and prints "100.0"; 1234.5 has kk
  // 4 and prints "1234.5"; 0.001 has kk -2 and prints "0.001". Below 1e-5 or from 1e16 up it
  // switches to exponent form, so 1e17 prints "1e17" and 1e-6 prints "1e-6".
  if (kk >= n && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1).ptr;
    out.append(exp_text, exp_end);
  }
}

// Gives text for display rather than JSON: non-finite values come out as NaN, inf or -inf.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  append_double(out, value);
  return out;
}

// Writes text as a quoted JSON string and returns how many U+FFFD replacements were made. Bytes
// needing no change are not copied one by one: run marks the start of the pending stretch, which
// is flushed whenever an escape or replacement is written, and once at the end.
std::size_t append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t replaced = 0;
  // Bytes are copied in runs; a run ends at a byte written otherwise.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight plain bytes at a time, the common case of names and ids.
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (copies_as_is(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: bytes from outside that are not become U+FFFD, as text::to_utf8_lossy
      // writes them.
      const std::size_t length = text::utf8_sequence_length(text, i);
      if (length > 0) {
        i += length;
        continue;
      }
      out.append(text.data() + run, i - run);
      text::append_utf8(out, U'\uFFFD');
      ++replaced;
      i += text::ill_formed_length(text, i);
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return replaced;
}

// Indents by two spaces for each container still open.
void TextWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(empty_.size() * 2, ' ');
}

// Places separators before a value. After a key nothing is added, and at top level nothing either.
// In an array a comma comes first unless this is its first element, followed by a line break when
// indented.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  // An array element.
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (layout_ == Layout::indented) newline_indent();
}

void TextWriter::null() {
  before_value();
  out_.append("null");
}

void TextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void TextWriter::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// JSON has no NaN or infinity, so they are written as null.
void TextWriter::floating(double value) {
  before_value();
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  append_double(out_, value);
}

void TextWriter::string(std::string_view value) {
  before_value();
  replaced_ += append_quoted(out_, value);
}

void TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}

// Must be called with an object open; marks it non-empty and sets after_key_ so the following
// value adds no comma of its own.
void TextWriter::key(std::string_view name) {
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (layout_ == Layout::indented) newline_indent();
  replaced_ += append_quoted(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::indented) out_.push_back(' ');
  after_key_ = true;
}

// The brace goes on its own line only when the object had members, so an empty one prints as {}
// even when indented. Popping first makes that line one level shallower than the members.
void TextWriter::end_object() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (layout_ == Layout::indented && !was_empty) newline_indent();
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}

void TextWriter::end_array() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (layout_ == Layout::indented && !was_empty) newline_indent();
  out_.push_back(']');
}

// Walks a Json tree through the same call sequence a caller would make by hand; discarded values
// are written as null.
void TextWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      null();
      return;
    case Json::value_t::boolean:
      boolean(v.get_ref<const Json::boolean_t&>());
      return;
    case Json::value_t::number_unsigned:
      unsigned_integer(v.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_integer:
      signed_integer(v.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_float:
      floating(v.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      string(v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary:
      // Binary values are never built by this system; written as null rather than dropped.
      null();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : v.get_ref<const Json::array_t&>()) value(element);
      end_array();
      return;
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        key(name);
        value(member);
      }
      end_object();
      return;
  }
}

std::string dump(const Json& value) {
  std::string out;
  TextWriter writer(out);
  writer.value(value);
  return out;
}

std::string dump_indented(const Json& value) {
  std::string out;
  TextWriter writer(out, Layout::indented);
  writer.value(value);
  return out;
}

// Produces compact output, or an error message instead of text when any string or key needed a
// U+FFFD replacement or when memory or string length ran out.
std::expected<std::string, std::string> dump_exact(const Json& value) {
  try {
    std::string out;
    TextWriter writer(out);
    writer.value(value);
    if (writer.replaced() != 0) return std::unexpected(std::string("a text is not valid UTF-8"));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("the text is too long"));
  }
}

}  // namespace agent_proto::json
