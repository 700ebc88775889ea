#pragma once

// The JSON form of instants: an RFC 3339 string, written in one of the fixed shapes of
// time/timestamp.hpp and read with its one reader (any offset, kept to the nanosecond,
// converted to UTC). `Codec<time::Timestamp>` is the shape of records and stores: a fraction only
// when it is not zero, then "Z". Fields that need another shape name
// `TimestampCodec<fraction, mark>` with `.codec<...>()`. Nothing here reads time zones by name.

#include <string_view>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace agent_proto::encoding {

// What a timestamp reader expects, in "invalid type" errors.
inline constexpr std::string_view kTimestampExpecting = "an RFC 3339 formatted date and time string";

// Reads a timestamp string. Errors: a value that is not a string fails with "invalid type: {},
// expected an RFC 3339 formatted date and time string"; a string that is not an RFC 3339
// date-time fails with the text reader's message ("premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input"), placed after the string when
// read from text.
json::Result<time::Timestamp> read_timestamp(ValueIn in);
json::Result<time::Timestamp> read_timestamp(TextIn in);

template <time::Fraction kFraction, time::UtcMark kMark>
struct TimestampCodec {
  static json::Result<time::Timestamp> read(ValueIn in) { return read_timestamp(in); }
  static json::Result<time::Timestamp> read(TextIn in) { return read_timestamp(in); }
  static Json to_json(time::Timestamp value) { return Json(time::format_rfc3339(value, kFraction, kMark)); }
  static void write(time::Timestamp value, json::TextWriter& writer) {
    writer.string(time::format_rfc3339(value, kFraction, kMark));
  }
};

template <>
struct Codec<time::Timestamp> : TimestampCodec<time::Fraction::when_nonzero, time::UtcMark::z> {};

}  // namespace agent_proto::encoding
