/*
 * Implements the scalar codecs, each readable from an already parsed Json tree (ValueIn) or
 * straight from a text reader (TextIn), and writable back to Json. Both integer paths reduce their
 * input to a json::Number and pass it to narrow_unsigned or narrow_signed, so a tree and text
 * report the same errors for the same value. Text reads first peek at the next byte to choose or
 * refuse a kind, then parse, and errors found after parsing are placed at the reader's position.
 * The file ends with explicit instantiations of the integer, optional, sequence and map codecs.
 */
#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {
namespace {

using json::ReadError;
using json::Unexpected;

// Only '-' or a digit may begin a number here, so input such as "+1" or ".5" is refused as an
// invalid type rather than parsed.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// A number of any form, as the integer and float readers see it.
json::Number number_of(const Json& value) {
  // Only the signed and floating branches set kind. The unsigned branches keep whatever kind a
  // default Number holds.
  json::Number number;
  if (value.is_number_unsigned()) {
    number.unsigned_integer = value.get_ref<const Json::number_unsigned_t&>();
  } else if (value.is_number_integer()) {
    const auto v = value.get_ref<const Json::number_integer_t&>();
    // A non-negative value stored as a signed integer is folded into the unsigned form, so a
    // stored int64 5 and a uint64 5 narrow alike. Only negatives keep the signed kind.
    if (v >= 0) {
      number.unsigned_integer = static_cast<std::uint64_t>(v);
    } else {
      number.kind = json::Number::Kind::signed_integer;
      number.signed_integer = v;
    }
  } else {
    number.kind = json::Number::Kind::floating;
    // Reached only for floats, because the shown callers check is_number first.
    number.floating = value.get_ref<const Json::number_float_t&>();
  }
  return number;
}

// Reads a number at the text reader's place and converts it; a value of another kind fails as
// an invalid type. Conversion errors are placed after the number.
template <class T, class Convert>
json::Result<T> read_text_number(TextIn in, std::string_view expected, Convert convert) {
  json::TextReader& reader = *in.reader;
  // Input that can't begin a number fails as an invalid type naming `expected`. Parse errors are
  // passed through unchanged.
  if (!starts_number(reader.skip_whitespace())) return std::unexpected(reader.invalid_type(expected));
  auto number = reader.parse_number();
  if (!number) return std::unexpected(std::move(number).error());
  json::Result<T> value = convert(*number);
  // The number has been fully consumed, so placing the error puts its position just after the
  // number.
  if (!value) reader.place(value.error());
  return value;
}

}  // namespace

// Narrows against an IntegerRange. An unsigned value above range.max is an invalid value: with max
// 255, an input of 256 fails and 255 passes. A negative value is an invalid type or an invalid
// value, depending on negative_is_wrong_type. A float is always an invalid type. Each error names
// range.width as the expected type.
json::Result<std::uint64_t> narrow_unsigned(const json::Number& number, const IntegerRange& range) {
  switch (number.kind) {
    case json::Number::Kind::unsigned_integer:
      if (number.unsigned_integer > range.max) {
        return std::unexpected(ReadError::invalid_value(Unexpected::of_unsigned(number.unsigned_integer), range.width));
      }
      return number.unsigned_integer;
    case json::Number::Kind::signed_integer:
      if (range.negative_is_wrong_type) {
        return std::unexpected(ReadError::invalid_type(Unexpected::of_signed(number.signed_integer), range.width));
      }
      return std::unexpected(ReadError::invalid_value(Unexpected::of_signed(number.signed_integer), range.width));
    case json::Number::Kind::floating:
      break;
  }
  return std::unexpected(ReadError::invalid_type(Unexpected::of_float(number.floating), range.width));
}

// An unsigned value is compared only with range.max and a negative one only with range.min. For
// example, with min -128 an input of -129 fails as an invalid value. Floats fail as an invalid
// type.
json::Result<std::int64_t> narrow_signed(const json::Number& number, const IntegerRange& range) {
  switch (number.kind) {
    case json::Number::Kind::unsigned_integer:
      if (number.unsigned_integer > range.max) {
        return std::unexpected(ReadError::invalid_value(Unexpected::of_unsigned(number.unsigned_integer), range.width));
      }
      return static_cast<std::int64_t>(number.unsigned_integer);
    case json::Number::Kind::signed_integer:
      if (number.signed_integer < range.min) {
        return std::unexpected(ReadError::invalid_value(Unexpected::of_signed(number.signed_integer), range.width));
      }
      return number.signed_integer;
    case json::Number::Kind::floating:
      break;
  }
  return std::unexpected(ReadError::invalid_type(Unexpected::of_float(number.floating), range.width));
}

Json unsigned_to_json(std::uint64_t value) { return Json(value); }

Json signed_to_json(std::int64_t value) { return Json(value); }

Json Codec<bool>::to_json(bool value) { return Json(value); }

Json text_to_json(std::string_view value) { return Json(std::string(value)); }

Json Codec<std::string>::to_json(const std::string& value) { return text_to_json(value); }

json::Result<std::span<const Json>> sequence_elements(ValueIn in) {
  if (!in.value->is_array()) return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), "a sequence"));
  return std::span<const Json>(in.value->get_ref<const Json::array_t&>());
}

// A type-erased sequence writer. `element` converts the element at each index of the opaque
// `list`, and the array reserves `count` slots before the calls, which run in index order.
Json sequence_to_json(const void* list, std::size_t count, Json (*element)(const void* list, std::size_t index)) {
  Json out(Json::value_t::array);
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(count);
  for (std::size_t index = 0; index < count; ++index) array.push_back(element(list, index));
  return out;
}

// NaN and the infinities are written as null, since JSON has no literal for them.
Json Codec<double>::to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

json::Result<bool> Codec<bool>::read(ValueIn in) {
  if (in.value->is_boolean()) return in.value->get_ref<const Json::boolean_t&>();
  return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), "a boolean"));
}

json::Result<bool> Codec<bool>::read(TextIn in) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  // The first letter has only been peeked. It is eaten, and then parse_ident must match the rest,
  // "rue" or "alse", so "tru" or "fals" fails with parse_ident's error.
  if (c == 't' || c == 'f') {
    reader.eat();
    if (auto ident = reader.parse_ident(c == 't' ? "rue" : "alse"); !ident) {
      return std::unexpected(std::move(ident).error());
    }
    return c == 't';
  }
  return std::unexpected(reader.invalid_type("a boolean"));
}

json::Result<std::string> Codec<std::string>::read(ValueIn in) {
  if (in.value->is_string()) return in.value->get_ref<const Json::string_t&>();
  return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), "a string"));
}

json::Result<std::string> Codec<std::string>::read(TextIn in) {
  json::TextReader& reader = *in.reader;
  // Only an opening quote starts a string. The parsed text is then copied into an owned
  // std::string.
  if (reader.skip_whitespace() != '"') return std::unexpected(reader.invalid_type("a string"));
  auto text = reader.parse_string();
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

json::Result<double> Codec<double>::read(ValueIn in) {
  if (!in.value->is_number()) return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), "f64"));
  // get<double> also converts integer forms, so 3 reads as 3.0.
  return in.value->get<double>();
}

json::Result<double> Codec<double>::read(TextIn in) {
  return read_text_number<double>(in, "f64", [](const json::Number& n) -> json::Result<double> { return to_double(n); });
}

// Large integers round to the nearest double. For example, 2^53 + 1 becomes 2^53.
double Codec<double>::to_double(const json::Number& number) {
  switch (number.kind) {
    case json::Number::Kind::unsigned_integer: return static_cast<double>(number.unsigned_integer);
    case json::Number::Kind::signed_integer: return static_cast<double>(number.signed_integer);
    case json::Number::Kind::floating: break;
  }
  return number.floating;
}

// A non-number fails as an invalid type naming range.width. Any number is then narrowed exactly as
// the text path would narrow it.
json::Result<std::uint64_t> read_unsigned(ValueIn in, const IntegerRange& range) {
  if (!in.value->is_number()) return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), range.width));
  return narrow_unsigned(number_of(*in.value), range);
}

json::Result<std::uint64_t> read_unsigned(TextIn in, const IntegerRange& range) {
  return read_text_number<std::uint64_t>(in, range.width,
                                         [&range](const json::Number& n) { return narrow_unsigned(n, range); });
}

json::Result<std::int64_t> read_signed(ValueIn in, const IntegerRange& range) {
  if (!in.value->is_number()) return std::unexpected(ReadError::invalid_type(Unexpected::of(*in.value), range.width));
  return narrow_signed(number_of(*in.value), range);
}

json::Result<std::int64_t> read_signed(TextIn in, const IntegerRange& range) {
  return read_text_number<std::int64_t>(in, range.width,
                                        [&range](const json::Number& n) { return narrow_signed(n, range); });
}

// The codecs that codec.hpp declares extern in unoptimised builds.
template json::Result<std::uint64_t> IntegerCodec<std::uint64_t>::read<ValueIn>(ValueIn);
template json::Result<std::uint64_t> IntegerCodec<std::uint64_t>::read<TextIn>(TextIn);
template struct IntegerCodec<std::uint64_t>;
template json::Result<std::uint32_t> IntegerCodec<std::uint32_t>::read<ValueIn>(ValueIn);
template json::Result<std::uint32_t> IntegerCodec<std::uint32_t>::read<TextIn>(TextIn);
template struct IntegerCodec<std::uint32_t>;
template json::Result<std::int64_t> IntegerCodec<std::int64_t>::read<ValueIn>(ValueIn);
template json::Result<std::int64_t> IntegerCodec<std::int64_t>::read<TextIn>(TextIn);
template struct IntegerCodec<std::int64_t>;
template struct Codec<std::optional<std::string>>;
template struct Codec<std::optional<bool>>;
template struct Codec<std::optional<double>>;
template struct Codec<std::optional<Json>>;
template struct Codec<std::optional<std::uint64_t>>;
template struct Codec<std::optional<std::uint32_t>>;
template struct Codec<std::vector<std::string>>;
template struct MapCodec<std::map<std::string, std::string>>;
template struct MapCodec<std::map<std::string, Json>>;

}  // namespace agent_proto::encoding
