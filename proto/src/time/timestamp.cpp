/*
 * Formats nanosecond timestamps as RFC 3339 or as message text, and parses RFC 3339 back. Both
 * formatters share append_date_time, which splits the count into a civil date and a time of day.
 * parse drives a Scanner through the fields in order and returns the first of four fixed error
 * messages it meets. It range-checks the fields only after the whole text is scanned. It then
 * builds the count with overflow checks, so only instants the nanosecond count can hold are
 * accepted.
 */
#include "agent_proto/time/timestamp.hpp"

#include <array>

namespace agent_proto::time {
namespace {

using std::chrono::nanoseconds;

// parse returns these views; parse_rfc3339 copies them into owned strings.
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Writes exactly width digits, most significant first, padding with zeros and dropping any higher
// digits. value is expected to be non-negative. Example: 7 with width 2 gives "07".
void append_digits(std::string& out, std::int64_t value, int width) {
  std::array<char, 20> buffer{};
  for (int i = width - 1; i >= 0; --i) {
    buffer[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer.data(), static_cast<std::size_t>(width));
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// Appends "YYYY-MM-DD{sep}HH:MM:SS[.fraction]".
void append_date_time(std::string& out, Timestamp t, char separator, Fraction fraction) {
  // The day and the time of day come from the count itself: midnight of the first day in range
  // (1677-09-21) lies below what the count holds, so it is never formed as an instant.
  const std::int64_t count = t.time_since_epoch().count();
  // Division truncates toward zero, so a negative remainder is moved into the previous day.
  // Example: count -1 gives day -1 and 86,399,999,999,999 ns, which is 1969-12-31
  // 23:59:59.999999999.
  std::int64_t day_number = count / kNanosPerDay;
  std::int64_t total_ns = count % kNanosPerDay;
  if (total_ns < 0) {
    total_ns += kNanosPerDay;
    --day_number;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_number}}};
  const std::int64_t seconds_of_day = total_ns / kNanosPerSecond;
  const std::int64_t ns = total_ns % kNanosPerSecond;

  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back(separator);
  append_digits(out, seconds_of_day / 3600, 2);
  out.push_back(':');
  append_digits(out, seconds_of_day / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, seconds_of_day % 60, 2);

  // Millisecond mode always writes three digits, truncated. Otherwise the shortest of 3, 6 or 9
  // digits that holds ns exactly is used. Example: 120,000,000 gives .120 and 1,500 gives
  // .000001500.
  if (fraction == Fraction::milliseconds) {
    out.push_back('.');
    append_digits(out, ns / 1'000'000, 3);
  } else if (ns != 0) {
    out.push_back('.');
    if (ns % 1'000'000 == 0) {
      append_digits(out, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      append_digits(out, ns / 1'000, 6);
    } else {
      append_digits(out, ns, 9);
    }
  }
}

// Cursor over the input text. peek reads without a check, so callers test at_end first. digits and
// expect report the end of input before an invalid character.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Reads exactly `width` decimal digits.
  std::expected<int, std::string_view> digits(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return std::unexpected(kPremature);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<void, std::string_view> expect(char wanted) {
    if (at_end()) return std::unexpected(kPremature);
    if (text_[pos_] != wanted) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<Timestamp, std::string_view> parse(std::string_view text) {
  Scanner s(text);
  auto year = s.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto e = s.expect('-'); !e) return std::unexpected(e.error());
  auto month = s.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto e = s.expect('-'); !e) return std::unexpected(e.error());
  auto day = s.digits(2);
  if (!day) return std::unexpected(day.error());
  // The date and the time may be separated by T, t or a space.
  if (s.at_end()) return std::unexpected(kPremature);
  if (const char c = s.peek(); c == 'T' || c == 't' || c == ' ') {
    s.skip();
  } else {
    return std::unexpected(kInvalid);
  }
  auto hour = s.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto e = s.expect(':'); !e) return std::unexpected(e.error());
  auto minute = s.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto e = s.expect(':'); !e) return std::unexpected(e.error());
  auto second = s.digits(2);
  if (!second) return std::unexpected(second.error());

  std::int64_t fraction_ns = 0;
  // Any number of fraction digits is read, but only the first nine are kept, and shorter fractions
  // are scaled up. Example: .5 gives 500,000,000 ns.
  if (!s.at_end() && s.peek() == '.') {
    s.skip();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) fraction_ns = fraction_ns * 10 + (s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) return std::unexpected(s.at_end() ? kPremature : kInvalid);
    for (int i = count; i < 9; ++i) fraction_ns *= 10;
  }

  // An offset or Z is required, so text that ends after the seconds or the fraction is premature.
  if (s.at_end()) return std::unexpected(kPremature);
  int offset_minutes = 0;
  const char mark = s.peek();
  if (mark == 'Z' || mark == 'z') {
    s.skip();
  } else if (mark == '+' || mark == '-') {
    s.skip();
    auto oh = s.digits(2);
    if (!oh) return std::unexpected(oh.error());
    if (auto e = s.expect(':'); !e) return std::unexpected(e.error());
    auto om = s.digits(2);
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected(kOutOfRange);
    // Example: -05:30 gives -330 minutes. It is subtracted below, so 00:00-05:30 becomes 05:30
    // UTC.
    offset_minutes = (*oh * 60 + *om) * (mark == '-' ? -1 : 1);
  } else {
    return std::unexpected(kInvalid);
  }
  if (!s.at_end()) return std::unexpected(kTrailing);

  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ymd.ok() rejects dates such as February 30, and a leap second of 60 is rejected too. Because
  // these checks come after scanning, a syntax error is reported ahead of a range error.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::unexpected(kOutOfRange);

  // Work in seconds first (no overflow for four-digit years), then in nanoseconds with checks,
  // so that every instant the count holds is read and nothing else. Before 1970 the fraction is
  // taken from the next whole second, which the count holds whenever the instant itself is held.
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  std::int64_t seconds =
      days * 86'400 + *hour * 3'600 + *minute * 60 + *second - static_cast<std::int64_t>(offset_minutes) * 60;
  // Example: 1969-12-31T23:59:59.5Z has seconds -1 and 500,000,000 ns. It becomes 0 s and
  // -500,000,000 ns, giving a count of -500,000,000.
  if (seconds < 0 && fraction_ns > 0) {
    ++seconds;
    fraction_ns -= kNanosPerSecond;
  }
  std::int64_t count = 0;
  // Either step overflowing a signed 64-bit count means the instant falls outside the range the
  // nanosecond count holds.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &count) || __builtin_add_overflow(count, fraction_ns, &count)) {
    return std::unexpected(kOutOfRange);
  }
  return Timestamp{nanoseconds{count}};
}

}  // namespace

Timestamp now() {
  // The system clock reading is truncated to nanosecond precision.
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp t, Fraction fraction, UtcMark mark) {
  std::string out;
  // 35 fits the longest output: 19 characters of date and time, 10 for a dot and nine digits, and
  // 6 for +00:00.
  out.reserve(35);
  append_date_time(out, t, 'T', fraction);
  out.append(mark == UtcMark::z ? "Z" : "+00:00");
  return out;
}

std::string format_in_message(Timestamp t) {
  std::string out;
  // The longest output is 33 characters: 19 for date and time, 10 for the fraction and 4 for "
  // UTC".
  out.reserve(34);
  append_date_time(out, t, ' ', Fraction::when_nonzero);
  out.append(" UTC");
  return out;
}

// The static error view is copied into a string the caller owns.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

}  // namespace agent_proto::time
