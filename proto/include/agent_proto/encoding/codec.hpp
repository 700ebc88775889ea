#pragma once

// The record codec: one declaration of a type's JSON form gives its reader (from a JSON value,
// from buffered content, straight from text) and its two writers (into a JSON value, straight
// to text). `Codec<T>` is that form for one type; this header defines it for the plain kinds
// (booleans, integers of each width, doubles, texts, JSON values, optional values, lists,
// ordered and hashed maps from text, pairs) and declares the entry points. Records,
// enumerations and tagged or untagged choices declare their form with record.hpp,
// unit_enum.hpp, tagged.hpp and untagged.hpp.
//
// Every Codec<T> provides:
//   static json::Result<T> read(ValueIn);       static json::Result<T> read(TextIn);
//   static Json to_json(const T&);              static void write(const T&, json::TextWriter&);
// The plain kinds, records and unit enumerations also read from any tree source (tree.hpp):
//   template <TreeSource In> static json::Result<T> read(In);
// Readers are all or nothing and report the first problem met. Writers cannot fail.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_proto/encoding/source.hpp"
#include "agent_proto/encoding/tree.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::encoding {

template <class T>
struct Codec;

// ---- Entry points -------------------------------------------------------------------------

// Reads a T from a JSON value, such as a message payload. Errors carry no position.
template <class T>
[[nodiscard]] json::Result<T> from_json(const Json& value) {
  return Codec<T>::read(ValueIn{&value, false});
}

// Reads a T from a JSON value under the rules of buffered content (the inside of a tagged or
// untagged value). Errors carry no position.
template <class T>
[[nodiscard]] json::Result<T> from_buffered(const Json& value) {
  return Codec<T>::read(ValueIn{&value, true});
}

// Reads a T straight from one JSON text; only white space may follow the value. Errors carry
// the line and column where they were found.
template <class T>
[[nodiscard]] json::Result<T> from_text(std::string_view text) {
  json::TextReader reader(text);
  auto value = Codec<T>::read(TextIn{&reader});
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

// Reads a T from JSON text taken as buffered content: the text is first checked as a whole
// (syntax errors carry their position), then read under the rules of buffered content (errors
// carry none), keeping every repeated key for the record reader to see.
template <class T>
[[nodiscard]] json::Result<T> from_buffered_text(std::string_view text) {
  json::TextReader checker(text);
  if (auto scanned = checker.scan_value(); !scanned) return std::unexpected(std::move(scanned).error());
  if (auto end = checker.end(); !end) return std::unexpected(std::move(end).error());
  json::TextReader reader(text, true);
  return Codec<T>::read(TextIn{&reader});
}

// Writes a T as a JSON value; objects keep their keys in ascending byte order.
template <class T>
Json to_json(const T& value) {
  return Codec<T>::to_json(value);
}

// Writes a T straight to JSON text; records keep their declaration order, or with
// json::KeyOrder::ascending give the very text of json::dump(to_json(value)) (compact).
template <class T>
std::string to_text(const T& value, json::Layout layout = json::Layout::compact,
                    json::KeyOrder order = json::KeyOrder::declared) {
  std::string out;
  json::TextWriter writer(out, layout, order);
  Codec<T>::write(value, writer);
  return out;
}

// ---- Plain kinds --------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static json::Result<bool> read(ValueIn in);
  static json::Result<bool> read(TextIn in);
  template <TreeSource In>
  static json::Result<bool> read(In in) {
    if (auto value = in.boolean()) return *value;
    return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), "a boolean")));
  }
  static Json to_json(bool value);
  static void write(bool value, json::TextWriter& writer) { writer.boolean(value); }
};

template <>
struct Codec<std::string> {
  static json::Result<std::string> read(ValueIn in);
  static json::Result<std::string> read(TextIn in);
  template <TreeSource In>
  static json::Result<std::string> read(In in) {
    if (auto value = in.string()) return std::string(*value);
    return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), "a string")));
  }
  static Json to_json(const std::string& value);
  static void write(const std::string& value, json::TextWriter& writer) { writer.string(value); }
};

// Any JSON number; integers become doubles. Non-finite values are written as null.
template <>
struct Codec<double> {
  static json::Result<double> read(ValueIn in);
  static json::Result<double> read(TextIn in);
  template <TreeSource In>
  static json::Result<double> read(In in) {
    if (auto value = in.number()) return to_double(*value);
    return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), "f64")));
  }
  static double to_double(const json::Number& number);
  static Json to_json(double value);
  static void write(double value, json::TextWriter& writer) { writer.floating(value); }
};

// Any JSON value, kept as read; in text, a key given twice in an object keeps its last value.
template <>
struct Codec<Json> {
  static json::Result<Json> read(ValueIn in) { return *in.value; }
  static json::Result<Json> read(TextIn in) { return in.reader->parse_value(); }
  static Json to_json(const Json& value) { return value; }
  static void write(const Json& value, json::TextWriter& writer) { writer.value(value); }
};

// Integers are read by one routine over the 64-bit range, then narrowed with the width's checks.
struct IntegerRange {
  std::string_view width;
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
  // For unsigned widths: a negative integer is reported as a value of the wrong type rather than
  // as a value out of range.
  bool negative_is_wrong_type = false;
};

json::Result<std::uint64_t> read_unsigned(ValueIn in, const IntegerRange& range);
json::Result<std::uint64_t> read_unsigned(TextIn in, const IntegerRange& range);
json::Result<std::int64_t> read_signed(ValueIn in, const IntegerRange& range);
json::Result<std::int64_t> read_signed(TextIn in, const IntegerRange& range);

// The JSON values of integers of any width.
Json unsigned_to_json(std::uint64_t value);
Json signed_to_json(std::int64_t value);

// A number of any kind narrowed to `range`: an integer outside it is an invalid value, a float an
// invalid type (a float is never taken as an integer).
json::Result<std::uint64_t> narrow_unsigned(const json::Number& number, const IntegerRange& range);
json::Result<std::int64_t> narrow_signed(const json::Number& number, const IntegerRange& range);

template <TreeSource In>
json::Result<std::uint64_t> read_unsigned(In in, const IntegerRange& range) {
  auto number = in.number();
  if (!number) return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), range.width)));
  auto value = narrow_unsigned(*number, range);
  if (!value) in.place(value.error());
  return value;
}

template <TreeSource In>
json::Result<std::int64_t> read_signed(In in, const IntegerRange& range) {
  auto number = in.number();
  if (!number) return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), range.width)));
  auto value = narrow_signed(*number, range);
  if (!value) in.place(value.error());
  return value;
}

template <class T>
constexpr std::string_view integer_width_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// An integer of a fixed width. `Name` overrides the width name shown in errors ("usize" for a
// size held in 64 bits); `kNegativeIsWrongType` words a negative number given for an unsigned
// width as an invalid type instead of an invalid value.
template <class T, class Name = void, bool kNegativeIsWrongType = false>
struct IntegerCodec {
  static constexpr std::string_view width() {
    if constexpr (std::is_void_v<Name>) {
      return integer_width_name<T>();
    } else {
      return Name::value;
    }
  }
  static constexpr IntegerRange range{width(), std::is_signed_v<T>,
                                      static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                      kNegativeIsWrongType};

  template <class In>
  static json::Result<T> read(In in) {
    if constexpr (std::is_signed_v<T>) {
      auto v = read_signed(in, range);
      if (!v) return std::unexpected(std::move(v).error());
      return static_cast<T>(*v);
    } else {
      auto v = read_unsigned(in, range);
      if (!v) return std::unexpected(std::move(v).error());
      return static_cast<T>(*v);
    }
  }
  static Json to_json(T value) {
    if constexpr (std::is_signed_v<T>) {
      return signed_to_json(value);
    } else {
      return unsigned_to_json(value);
    }
  }
  static void write(T value, json::TextWriter& writer) {
    if constexpr (std::is_signed_v<T>) {
      writer.signed_integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8)
struct Codec<T> : IntegerCodec<T> {};

// The width name of sizes: 64-bit unsigned, reported as "usize".
struct UsizeName {
  static constexpr std::string_view value = "usize";
};
using UsizeCodec = IntegerCodec<std::uint64_t, UsizeName>;

// A count of entries whose JSON type is the integers from 0 to the largest unsigned 64-bit
// value: a negative number is a value of the wrong type ("invalid type: integer `-1`, expected
// u64"), as a fraction is.
using CountCodec = IntegerCodec<std::uint64_t, void, true>;

// The JSON value of a text.
Json text_to_json(std::string_view value);

// The elements of the array at `in`; any other value is an invalid type ("a sequence").
json::Result<std::span<const Json>> sequence_elements(ValueIn in);

// A JSON array of `count` elements, the one at `index` given by `element(list, index)`. Lists are
// turned into JSON by this one routine, whatever their element type.
Json sequence_to_json(const void* list, std::size_t count, Json (*element)(const void* list, std::size_t index));

// An optional value: JSON null reads as absent and absent is written as null. Record fields
// decide for themselves whether an absent value is written at all.
template <class T>
struct Codec<std::optional<T>> {
  static json::Result<std::optional<T>> read(ValueIn in) {
    if (in.value->is_null()) return std::optional<T>();
    auto value = Codec<T>::read(in);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
  static json::Result<std::optional<T>> read(TextIn in) {
    json::TextReader& reader = *in.reader;
    if (reader.skip_whitespace() == 'n') {
      reader.eat();
      if (auto ident = reader.parse_ident("ull"); !ident) return std::unexpected(std::move(ident).error());
      return std::optional<T>();
    }
    auto value = Codec<T>::read(in);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
  template <TreeSource In>
  static json::Result<std::optional<T>> read(In in) {
    if (in.is_null()) return std::optional<T>();
    auto value = Codec<T>::read(in);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
  static Json to_json(const std::optional<T>& value) { return value ? Codec<T>::to_json(*value) : Json(nullptr); }
  static void write(const std::optional<T>& value, json::TextWriter& writer) {
    if (value) {
      Codec<T>::write(*value, writer);
    } else {
      writer.null();
    }
  }
};

// A list: a JSON array, element by element; the first element that fails fails the list.
template <class T>
struct Codec<std::vector<T>> {
  static json::Result<std::vector<T>> read(ValueIn in) {
    auto elements = sequence_elements(in);
    if (!elements) return std::unexpected(std::move(elements).error());
    std::vector<T> out;
    out.reserve(elements->size());
    for (const Json& element : *elements) {
      auto value = Codec<T>::read(ValueIn{&element, in.buffered});
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  }
  static json::Result<std::vector<T>> read(TextIn in) {
    json::TextReader& reader = *in.reader;
    if (reader.skip_whitespace() != '[') return std::unexpected(reader.invalid_type("a sequence"));
    if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
    json::Nested nested(reader);
    reader.eat();
    std::vector<T> out;
    bool first = true;
    while (true) {
      auto more = reader.has_next_element(first);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto value = Codec<T>::read(in);
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
    if (auto end = reader.end_array(); !end) return std::unexpected(std::move(end).error());
    return out;
  }
  template <TreeSource In>
  static json::Result<std::vector<T>> read(In in) {
    auto seq = in.seq();
    if (!seq) return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), "a sequence")));
    std::vector<T> out;
    while (true) {
      auto more = seq->has_next();
      if (!more) return std::unexpected(placed(in, std::move(more).error()));
      if (!*more) break;
      auto value = Codec<T>::read(seq->element());
      if (!value) return std::unexpected(placed(in, std::move(value).error()));
      out.push_back(std::move(*value));
    }
    return out;
  }
  static Json to_json(const std::vector<T>& value) { return sequence_to_json(&value, value.size(), &element_to_json); }
  static void write(const std::vector<T>& value, json::TextWriter& writer) {
    writer.begin_array();
    for (const auto& element : value) Codec<T>::write(element, writer);
    writer.end_array();
  }

 private:
  static Json element_to_json(const void* list, std::size_t index) {
    return Codec<T>::to_json((*static_cast<const std::vector<T>*>(list))[index]);
  }
};

// A map from text to values (std::map or std::unordered_map): a JSON object; in text, a key
// given twice keeps its last value. Written in the map's iteration order as text, with keys in
// ascending byte order as a JSON value or as text whose writer asks for that order.
template <class Map>
struct MapCodec {
  using Value = typename Map::mapped_type;

  static json::Result<Map> read(ValueIn in) {
    if (!in.value->is_object()) {
      return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(*in.value), "a map"));
    }
    const auto& members = in.value->get_ref<const Json::object_t&>();
    Map out;
    if constexpr (requires { out.reserve(members.size()); }) out.reserve(members.size());
    for (const auto& [key, member] : members) {
      auto value = Codec<Value>::read(ValueIn{&member, in.buffered});
      if (!value) return std::unexpected(std::move(value).error());
      out.emplace_hint(out.end(), key, std::move(*value));
    }
    return out;
  }
  static json::Result<Map> read(TextIn in) {
    json::TextReader& reader = *in.reader;
    if (reader.skip_whitespace() != '{') return std::unexpected(reader.invalid_type("a map"));
    if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
    json::Nested nested(reader);
    reader.eat();
    Map out;
    bool first = true;
    while (true) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      std::string name(**key);
      if (auto colon = reader.parse_object_colon(); !colon) return std::unexpected(std::move(colon).error());
      auto value = Codec<Value>::read(in);
      if (!value) return std::unexpected(std::move(value).error());
      out.insert_or_assign(std::move(name), std::move(*value));
    }
    if (auto end = reader.end_object(); !end) return std::unexpected(std::move(end).error());
    return out;
  }
  // A tree's table: its members in the order the source walks them; a later key replaces an
  // earlier one of the same name.
  template <TreeSource In>
  static json::Result<Map> read(In in) {
    auto map = in.map();
    if (!map) return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), "a map")));
    Map out;
    while (true) {
      auto key = map->next_key();
      if (!key) return std::unexpected(placed(in, std::move(key).error()));
      if (!*key) break;
      std::string name(**key);
      auto member = map->value();
      if (!member) return std::unexpected(placed(in, std::move(member).error()));
      auto value = Codec<Value>::read(*member);
      if (!value) return std::unexpected(placed(in, std::move(value).error()));
      out.insert_or_assign(std::move(name), std::move(*value));
    }
    return out;
  }
  static Json to_json(const Map& value) {
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, member] : value) members.emplace_hint(members.end(), key, Codec<Value>::to_json(member));
    return out;
  }
  static void write(const Map& value, json::TextWriter& writer) {
    writer.begin_object();
    if constexpr (!requires { typename Map::key_compare; }) {
      if (writer.key_order() == json::KeyOrder::ascending) {
        std::vector<const typename Map::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : members) {
          writer.key(member->first);
          Codec<Value>::write(member->second, writer);
        }
        writer.end_object();
        return;
      }
    }
    for (const auto& [key, member] : value) {
      writer.key(key);
      Codec<Value>::write(member, writer);
    }
    writer.end_object();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};

template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// A pair: a JSON array of exactly two elements ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
  using Pair = std::pair<A, B>;
  static constexpr std::string_view kExpecting = "a tuple of size 2";

  template <class Seq>
  static json::Result<Pair> visit(Seq& seq) {
    auto has_first = seq.has_next();
    if (!has_first) return std::unexpected(std::move(has_first).error());
    if (!*has_first) return std::unexpected(json::ReadError::invalid_length(0, kExpecting));
    auto first = Codec<A>::read(seq.element());
    if (!first) return std::unexpected(std::move(first).error());
    auto has_second = seq.has_next();
    if (!has_second) return std::unexpected(std::move(has_second).error());
    if (!*has_second) return std::unexpected(json::ReadError::invalid_length(1, kExpecting));
    auto second = Codec<B>::read(seq.element());
    if (!second) return std::unexpected(std::move(second).error());
    if (auto end = seq.finish(); !end) return std::unexpected(std::move(end).error());
    return Pair(std::move(*first), std::move(*second));
  }
  static json::Result<Pair> read(ValueIn in) {
    if (!in.value->is_array()) {
      return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(*in.value), kExpecting));
    }
    ValueSeq seq(in.value->get_ref<const Json::array_t&>(), in.buffered);
    return visit(seq);
  }
  static json::Result<Pair> read(TextIn in) {
    json::TextReader& reader = *in.reader;
    if (reader.skip_whitespace() != '[') return std::unexpected(reader.invalid_type(kExpecting));
    if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
    json::Nested nested(reader);
    reader.eat();
    TextSeq seq(reader);
    auto value = visit(seq);
    if (!value) {
      reader.close_after_error(']');
      reader.place(value.error());
    }
    return value;
  }
  static Json to_json(const Pair& value) { return Json::array({Codec<A>::to_json(value.first), Codec<B>::to_json(value.second)}); }
  static void write(const Pair& value, json::TextWriter& writer) {
    writer.begin_array();
    Codec<A>::write(value.first, writer);
    Codec<B>::write(value.second, writer);
    writer.end_array();
  }
};

// In unoptimised builds the codecs of the commonest field types are compiled once, in
// codec.cpp, rather than in every unit that reads or writes such a field; optimised builds
// instantiate them where they are used, so that they can be inlined.
#ifndef __OPTIMIZE__
extern template json::Result<std::uint64_t> IntegerCodec<std::uint64_t>::read<ValueIn>(ValueIn);
extern template json::Result<std::uint64_t> IntegerCodec<std::uint64_t>::read<TextIn>(TextIn);
extern template struct IntegerCodec<std::uint64_t>;
extern template json::Result<std::uint32_t> IntegerCodec<std::uint32_t>::read<ValueIn>(ValueIn);
extern template json::Result<std::uint32_t> IntegerCodec<std::uint32_t>::read<TextIn>(TextIn);
extern template struct IntegerCodec<std::uint32_t>;
extern template json::Result<std::int64_t> IntegerCodec<std::int64_t>::read<ValueIn>(ValueIn);
extern template json::Result<std::int64_t> IntegerCodec<std::int64_t>::read<TextIn>(TextIn);
extern template struct IntegerCodec<std::int64_t>;
extern template struct Codec<std::optional<std::string>>;
extern template struct Codec<std::optional<bool>>;
extern template struct Codec<std::optional<double>>;
extern template struct Codec<std::optional<Json>>;
extern template struct Codec<std::optional<std::uint64_t>>;
extern template struct Codec<std::optional<std::uint32_t>>;
extern template struct Codec<std::vector<std::string>>;
extern template struct MapCodec<std::map<std::string, std::string>>;
extern template struct MapCodec<std::map<std::string, Json>>;
#endif

}  // namespace agent_proto::encoding
