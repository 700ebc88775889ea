#pragma once

// Records: types written as one JSON object with one key per field. A record declares its
// fields once, in declaration order, and gets its reader and both writers from that list.
//
// In the record's header, next to the struct:
//
//   template <> struct encoding::Codec<UsageStats> : encoding::RecordCodec<UsageStats> {};
//   extern template struct encoding::RecordCodec<UsageStats>;
//
// In its source file:
//
//   template <> struct encoding::Fields<UsageStats> {
//     static constexpr auto value = encoding::record("UsageStats",
//         encoding::field("tokens_in", &UsageStats::tokens_in),
//         ...);
//   };
//   template struct encoding::RecordCodec<UsageStats>;
//
// What a field declaration says, and what follows from it:
// - Its key (`field("name", ...)`), and further keys it is also read from (`.alias("x")`).
// - Its type. A std::optional member is optional: a missing key or JSON null reads as absent.
//   Any other field is required: a missing key fails with "missing field `{}`", JSON null fails
//   as an invalid type unless the field holds a JSON value.
// - `.defaulted()`: a missing key (or a missing trailing element of the array form) keeps the
//   value the member has in a default-constructed record. Defaults are written once, as the
//   struct's member initialisers.
// - Where its key stands when written straight to text: in declaration order, or in ascending
//   byte order when the writer asks for it (json::KeyOrder), as in the record's JSON value.
// - How it is written: always (the default for plain fields), `.omit_if_absent()` (the default
//   for optional fields), `.null_if_absent()`, `.omit_if_empty()` (texts, lists, maps),
//   `.omit_if_false()` (booleans).
// - `.codec<C>()`: reads and writes the field with codec C instead of Codec<type>.
//
// A record whose values are bound beyond their types (a price that must be finite, two fields
// that must agree) adds a check to its declaration, next to `value`:
//
//     static json::Result<void> check(const UsageStats& stats);
//
// Every reader calls it on the record it has read; its error fails the read and is placed at the
// record (after the record in JSON text, at the record's table in a tree source).
//
// The reader accepts an object (keys in any order, unknown keys ignored, a known key given
// twice refused) or the positional array form (values in declaration order; trailing elements
// may be left off only for defaulted fields). A record declared `record(...).objects_only()`
// has no positional form: an array is a value of the wrong type, like a string or a number.
// Errors name the record as "struct {Name}", or for the variants of a tagged enumeration
// (`struct_variant`) as "struct variant {Enum}::{Variant}".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

enum class Write : std::uint8_t { always, omit_if_absent, null_if_absent, omit_if_empty, omit_if_false };

template <class R, class F, class C = Codec<F>>
struct Field {
  using Record = R;
  using Value = F;
  using ValueCodec = C;
  static constexpr bool kOptional = IsOptional<F>::value;

  std::string_view name;
  F R::* member;
  bool has_default = false;
  Write write = kOptional ? Write::omit_if_absent : Write::always;
  std::array<std::string_view, 3> aliases{};

  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  constexpr Field omit_if_absent() const { return written(Write::omit_if_absent); }
  constexpr Field null_if_absent() const { return written(Write::null_if_absent); }
  constexpr Field omit_if_empty() const { return written(Write::omit_if_empty); }
  constexpr Field omit_if_false() const { return written(Write::omit_if_false); }
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    for (auto& slot : f.aliases) {
      if (slot.empty()) {
        slot = other;
        break;
      }
    }
    return f;
  }
  template <class Other>
  constexpr Field<R, F, Other> codec() const {
    return Field<R, F, Other>{name, member, has_default, write, aliases};
  }

  constexpr bool matches(std::string_view key) const {
    if (key == name) return true;
    for (const auto& other : aliases) {
      if (!other.empty() && key == other) return true;
    }
    return false;
  }
  constexpr bool required() const { return !kOptional && !has_default; }

 private:
  constexpr Field written(Write rule) const {
    Field f = *this;
    f.write = rule;
    return f;
  }
};

// A field of record R held in member `member` under the key `name`.
template <class R, class F>
constexpr Field<R, F> field(std::string_view name, F R::* member) {
  return Field<R, F>{name, member};
}

template <class... Fs>
struct RecordSpec {
  std::string_view kind;  // "struct" or "struct variant"
  std::string_view name;
  std::tuple<Fs...> fields;
  // Whether the positional array form is read.
  bool positional = true;

  static constexpr std::size_t size = sizeof...(Fs);
  static_assert(sizeof...(Fs) <= 64, "a record reader tracks at most 64 fields");

  // The same declaration without the positional array form.
  constexpr RecordSpec objects_only() const {
    RecordSpec spec = *this;
    spec.positional = false;
    return spec;
  }
};

// The declaration of a record named `name` ("struct {name}" in errors).
template <class... Fs>
constexpr RecordSpec<Fs...> record(std::string_view name, Fs... fields) {
  return RecordSpec<Fs...>{"struct", name, std::tuple<Fs...>(fields...)};
}

// The declaration of the record of one variant of a tagged enumeration; `name` is
// "{Enum}::{Variant}" ("struct variant {name}" in errors).
template <class... Fs>
constexpr RecordSpec<Fs...> struct_variant(std::string_view name, Fs... fields) {
  return RecordSpec<Fs...>{"struct variant", name, std::tuple<Fs...>(fields...)};
}

// Specialised in the record's source file with `static constexpr auto value = record(...)`.
template <class R>
struct Fields;

// Whether a record has a reader. Records that the system only ever writes (reports, answers)
// declare `Access::write_only` and get no reader at all.
enum class Access : std::uint8_t { read_write, write_only };

// The codec of a record. Its members are defined in record_impl.hpp and instantiated once, in
// the record's source file; they hand the record to the table walkers of record_table.hpp, so a
// record's file compiles little more than one small accessor per field.
template <class R, Access kAccess = Access::read_write>
struct RecordCodec {
  static constexpr bool kReadable = kAccess == Access::read_write;

  static json::Result<R> read(ValueIn in)
    requires kReadable;
  static json::Result<R> read(TextIn in)
    requires kReadable;
  // Reads the record as the content of a tagged variant: from an object whose member `tag` is
  // left out, or from an array whose first element (the tag) is left out. Always buffered.
  // Reads the record from a table of a tree source (in the order the source walks its keys) or,
  // unless the record is objects-only, from an array (positional; the source decides about
  // surplus elements).
  template <TreeSource In>
  static json::Result<R> read(In in)
    requires kReadable;
  static json::Result<R> read_variant(ValueIn in, std::string_view tag)
    requires kReadable;
  static json::Result<R> read_variant(TextIn in, std::string_view tag)
    requires kReadable;

  static Json to_json(const R& value);
  static void write(const R& value, json::TextWriter& writer);
  // Adds the record's members to an object already begun, in the writer's key order.
  static void write_members(const R& value, Json& object);
  static void write_members(const R& value, json::TextWriter& writer);
  // The same with one more member, `tag`: `text` (a variant's tag): first in declaration order,
  // at its place among the keys in ascending order. An empty `tag` adds nothing.
  static void write_tagged_members(const R& value, std::string_view tag, std::string_view text,
                                   json::TextWriter& writer);
};

}  // namespace agent_proto::encoding
