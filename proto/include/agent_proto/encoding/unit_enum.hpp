#pragma once

// Unit enumerations: enumerations whose values carry no data, each written as one JSON text.
// An enumeration declares its texts once, in declaration order, by specialising `EnumTexts`:
//
//   template <> struct encoding::EnumTexts<StreamStatus> {
//     static constexpr std::array<std::string_view, 3> texts{"completed", "cancelled", "error"};
//   };
//
// Its values must be numbered 0, 1, 2, ... in that same order. Reading takes the text (exact,
// case-sensitive) or an object with that text as its only key and null as its value; an
// unknown text fails with "unknown variant `{}`, expected {}" listing every text in order.
//
// An enumeration whose one-key form also takes an empty object as the value (`{"text":{}}`)
// says so next to its texts:
//
//   static constexpr encoding::UnitValue unit_value = encoding::UnitValue::null_or_empty_object;
//
// An enumeration whose values also have a CamelCase name (the form in which messages quote them,
// such as "StatusSync" for "status-sync") declares the names beside the texts, in the same order:
//
//   static constexpr std::array<std::string_view, 5> names{"Decision", ..., "Custom"};
//
// The names are never read; they only name values in messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {

template <class E>
struct EnumTexts;

// What the value of the one-key object form may be.
enum class UnitValue : std::uint8_t { null_only, null_or_empty_object };

// The form an enumeration declares, null_only unless it names another.
template <class E>
constexpr UnitValue unit_value_of() {
  if constexpr (requires { EnumTexts<E>::unit_value; }) {
    return EnumTexts<E>::unit_value;
  } else {
    return UnitValue::null_only;
  }
}

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires { EnumTexts<E>::texts; };

// The JSON text of an enumeration value.
template <UnitEnum E>
constexpr std::string_view text_of(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <class E>
concept NamedUnitEnum = UnitEnum<E> && requires { EnumTexts<E>::names; };

// The CamelCase name of an enumeration value that declares names.
template <NamedUnitEnum E>
constexpr std::string_view camel_case_name(E value) {
  static_assert(std::size(EnumTexts<E>::names) == std::size(EnumTexts<E>::texts), "one name per text");
  return EnumTexts<E>::names[static_cast<std::size_t>(value)];
}

// The value whose JSON text is exactly `text`.
template <UnitEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The position of `text` among `texts` (exact, case-sensitive), or the unknown-variant error
// listing them.
json::Result<std::size_t> match_variant(std::string_view text, std::span<const std::string_view> texts);

// At a double quote in text: reads the text and matches it against `texts`; an unknown text is
// placed after the string.
json::Result<std::size_t> read_variant_name(json::TextReader& reader, std::span<const std::string_view> texts);

// The position among `texts` of the unit enumeration value at `in`. Errors: an unknown text;
// an object without exactly one key ("invalid value: map, expected map with a single key"); a
// one-key object whose value is not null, or with `unit` null_or_empty_object neither null nor
// an empty object (expected "unit"); any other kind of value (expected "string or map", or in
// text that is not buffered, the syntax error "expected value").
json::Result<std::size_t> read_unit_variant(ValueIn in, std::span<const std::string_view> texts,
                                            UnitValue unit = UnitValue::null_only);
json::Result<std::size_t> read_unit_variant(TextIn in, std::span<const std::string_view> texts,
                                            UnitValue unit = UnitValue::null_only);

template <UnitEnum E>
struct Codec<E> {
  static json::Result<E> read(ValueIn in) { return cast(read_unit_variant(in, EnumTexts<E>::texts, unit_value_of<E>())); }
  static json::Result<E> read(TextIn in) { return cast(read_unit_variant(in, EnumTexts<E>::texts, unit_value_of<E>())); }
  // A tree source reads enumerations by its own rules (a name, or the format's other forms).
  template <TreeSource In>
  static json::Result<E> read(In in) {
    auto index = in.unit_variant(EnumTexts<E>::texts);
    if (!index) in.place(index.error());
    return cast(std::move(index));
  }
  static Json to_json(E value) { return text_to_json(text_of(value)); }
  static void write(E value, json::TextWriter& writer) { writer.string(text_of(value)); }

 private:
  static json::Result<E> cast(json::Result<std::size_t>&& index) {
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
  }
};

}  // namespace agent_proto::encoding
