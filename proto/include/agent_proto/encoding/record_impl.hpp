#pragma once

// The definitions of RecordCodec. Included only by the source file that declares a record's
// fields (and instantiates its codec there); everyone else sees the declarations in record.hpp.
//
// A record's codec is its table (record_table.hpp), built here at compile time from `Fields<R>`:
// per field, a function that finds the member in a record, and the shared reader and writer of
// the member's type. The walkers that read and write through the table are compiled once, in
// the codec's own library. Tree sources (tree.hpp) are read by the same walkers, instantiated
// for the source where its reader is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/record_table.hpp"

namespace agent_proto::encoding {
namespace record_detail {

// The declaration of field I of record R.
template <class R, std::size_t I>
inline constexpr const auto& kField = std::get<I>(Fields<R>::value.fields);

template <class R, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(kField<R, I>)>;

template <class R, std::size_t I>
void* locate(void* record) {
  return &(static_cast<R*>(record)->*kField<R, I>.member);
}

// The reader and writer of values of type V with codec C, shared by every field of that type.
template <class V, class C>
struct ValueAccess {
  template <class In>
  static json::Result<void> read(In in, void* slot) {
    auto value = C::read(in);
    if (!value) return std::unexpected(std::move(value).error());
    *static_cast<V*>(slot) = std::move(*value);
    return {};
  }
  static Json to_json(const void* slot) { return C::to_json(*static_cast<const V*>(slot)); }
  static void write(const void* slot, json::TextWriter& writer) { C::write(*static_cast<const V*>(slot), writer); }
  static bool omitted(const void* slot, Write rule) {
    const V& value = *static_cast<const V*>(slot);
    switch (rule) {
      case Write::always:
      case Write::null_if_absent:
        return false;
      case Write::omit_if_absent:
        if constexpr (IsOptional<V>::value) return !value.has_value();
        return false;
      case Write::omit_if_empty:
        if constexpr (requires { value.empty(); }) return value.empty();
        return false;
      case Write::omit_if_false:
        if constexpr (std::is_same_v<V, bool>) return !value;
        return false;
    }
    return false;
  }
};

using TextMapValue = std::map<std::string, std::string>;
using JsonMapValue = std::map<std::string, Json>;

// In unoptimised builds the readers and writers of the commonest field types are compiled once,
// in record_table.cpp, rather than in every record's file; optimised builds instantiate them
// where they are used, so that they can be inlined.
#define AGENT_PROTO_VALUE_ACCESS(kind, V)                                           \
  kind template struct ValueAccess<V, Codec<V>>;                                  \
  kind template json::Result<void> ValueAccess<V, Codec<V>>::read<ValueIn>(ValueIn, void*); \
  kind template json::Result<void> ValueAccess<V, Codec<V>>::read<TextIn>(TextIn, void*)
#define AGENT_PROTO_COMMON_VALUE_ACCESS(kind)                               \
  AGENT_PROTO_VALUE_ACCESS(kind, bool);                                     \
  AGENT_PROTO_VALUE_ACCESS(kind, double);                                   \
  AGENT_PROTO_VALUE_ACCESS(kind, std::uint64_t);                            \
  AGENT_PROTO_VALUE_ACCESS(kind, std::uint32_t);                            \
  AGENT_PROTO_VALUE_ACCESS(kind, std::int64_t);                             \
  AGENT_PROTO_VALUE_ACCESS(kind, std::string);                              \
  AGENT_PROTO_VALUE_ACCESS(kind, Json);                                     \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<std::string>);               \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<bool>);                      \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<double>);                    \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<Json>);                      \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<std::uint64_t>);             \
  AGENT_PROTO_VALUE_ACCESS(kind, std::optional<std::uint32_t>);             \
  AGENT_PROTO_VALUE_ACCESS(kind, std::vector<std::string>);                 \
  AGENT_PROTO_VALUE_ACCESS(kind, TextMapValue);                             \
  AGENT_PROTO_VALUE_ACCESS(kind, JsonMapValue)
#ifndef __OPTIMIZE__
AGENT_PROTO_COMMON_VALUE_ACCESS(extern);
#endif

template <class V, class C>
inline constexpr ValueReader kValueReader{&ValueAccess<V, C>::template read<ValueIn>,
                                          &ValueAccess<V, C>::template read<TextIn>};

template <class V, class C>
inline constexpr ValueWriter kValueWriter{&ValueAccess<V, C>::to_json, &ValueAccess<V, C>::write,
                                          &ValueAccess<V, C>::omitted};

template <class R, bool kReadable, std::size_t I>
constexpr FieldEntry field_entry() {
  const auto& field = kField<R, I>;
  using V = typename FieldType<R, I>::Value;
  using C = typename FieldType<R, I>::ValueCodec;
  const ValueReader* reader = nullptr;
  if constexpr (kReadable) reader = &kValueReader<V, C>;
  return FieldEntry{field.name,  field.aliases,    field.has_default,     field.required(),
                    field.write, &locate<R, I>, reader, &kValueWriter<V, C>};
}

template <class R>
inline constexpr std::size_t kFieldCount = std::remove_cvref_t<decltype(Fields<R>::value)>::size;

template <class R, bool kReadable, std::size_t... Is>
constexpr std::array<FieldEntry, sizeof...(Is)> field_entries(std::index_sequence<Is...>) {
  return {field_entry<R, kReadable, Is>()...};
}

template <class R, bool kReadable>
inline constexpr std::array<FieldEntry, kFieldCount<R>> kFieldEntries =
    field_entries<R, kReadable>(std::make_index_sequence<kFieldCount<R>>{});

// The positions of R's fields taken in ascending byte order of their keys.
template <class R>
constexpr std::array<std::uint8_t, kFieldCount<R>> ascending_positions() {
  std::array<std::string_view, kFieldCount<R>> names{};
  std::size_t next = 0;
  std::apply([&](const auto&... fields) { ((names[next++] = fields.name), ...); }, Fields<R>::value.fields);
  std::array<std::uint8_t, kFieldCount<R>> ascending{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && names[i] < names[ascending[j - 1]]) {
      ascending[j] = ascending[j - 1];
      --j;
    }
    ascending[j] = static_cast<std::uint8_t>(i);
  }
  return ascending;
}

template <class R>
inline constexpr std::array<std::uint8_t, kFieldCount<R>> kAscending = ascending_positions<R>();

// The table of record R; without readers when R is only written.
template <class R, bool kReadable>
inline constexpr RecordTable kTable{Fields<R>::value.kind, Fields<R>::value.name, Fields<R>::value.positional,
                                    kFieldEntries<R, kReadable>, kAscending<R>};

// Reads field I of R from a tree source.
template <class R, class In, std::size_t I>
json::Result<void> read_tree_field(In in, void* record) {
  return ValueAccess<typename FieldType<R, I>::Value, typename FieldType<R, I>::ValueCodec>::read(in, locate<R, I>(record));
}

template <class R, class In, std::size_t... Is>
constexpr std::array<json::Result<void> (*)(In, void*), sizeof...(Is)> tree_field_readers(std::index_sequence<Is...>) {
  return {&read_tree_field<R, In, Is>...};
}

template <class R, class In>
inline constexpr auto kTreeFieldReaders = tree_field_readers<R, In>(std::make_index_sequence<kFieldCount<R>>{});

template <class R, TreeSource In>
json::Result<R> read_tree(In in) {
  const RecordTable& table = kTable<R, true>;
  R out{};
  auto read_field = [&out](std::size_t index, In field_in) { return kTreeFieldReaders<R, In>[index](field_in, &out); };
  json::Result<void> status;
  auto seq = table.positional ? in.seq() : std::nullopt;
  if (auto map = in.map()) {
    status = visit_map(table, *map, read_field);
  } else if (seq) {
    status = visit_seq(table, *seq, read_field);
  } else {
    return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), table.expecting())));
  }
  if (!status) {
    in.place(status.error());
    return std::unexpected(std::move(status).error());
  }
  return out;
}

// The record's own check (see record.hpp) applied to a record just read; records without one
// pass unchanged.
template <class R>
json::Result<R> checked(json::Result<R> result) {
  if constexpr (requires(const R& r) { Fields<R>::check(r); }) {
    if (result) {
      auto status = Fields<R>::check(*result);
      if (!status) return std::unexpected(std::move(status).error());
    }
  }
  return result;
}

// Reads R through its table from a value or from text; `tag` as for read_record.
template <class R, class In>
json::Result<R> read_through_table(In in, std::string_view tag) {
  R out{};
  auto status = read_record(kTable<R, true>, in, tag, &out);
  if (!status) return std::unexpected(std::move(status).error());
  return checked<R>(std::move(out));
}

// `result`, a failure placed where the text reader stopped when nothing placed it before.
template <class R>
json::Result<R> placed_in_text(json::Result<R> result, TextIn in) {
  if (!result) in.reader->place(result.error());
  return result;
}

}  // namespace record_detail

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read(ValueIn in)
  requires kReadable
{
  return record_detail::read_through_table<R>(in, {});
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read(TextIn in)
  requires kReadable
{
  return record_detail::placed_in_text<R>(record_detail::read_through_table<R>(in, {}), in);
}

template <class R, Access A>
template <TreeSource In>
json::Result<R> RecordCodec<R, A>::read(In in)
  requires kReadable
{
  auto result = record_detail::checked<R>(record_detail::read_tree<R>(in));
  if (!result) in.place(result.error());
  return result;
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read_variant(ValueIn in, std::string_view tag)
  requires kReadable
{
  return record_detail::read_through_table<R>(ValueIn{in.value, true}, tag);
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read_variant(TextIn in, std::string_view tag)
  requires kReadable
{
  return record_detail::placed_in_text<R>(record_detail::read_through_table<R>(in, tag), in);
}

template <class R, Access A>
void RecordCodec<R, A>::write_members(const R& value, Json& object) {
  record_detail::write_members(record_detail::kTable<R, kReadable>, &value, object);
}

template <class R, Access A>
void RecordCodec<R, A>::write_members(const R& value, json::TextWriter& writer) {
  write_tagged_members(value, {}, {}, writer);
}

template <class R, Access A>
void RecordCodec<R, A>::write_tagged_members(const R& value, std::string_view tag, std::string_view text,
                                             json::TextWriter& writer) {
  record_detail::write_members(record_detail::kTable<R, kReadable>, &value, tag, text, writer);
}

template <class R, Access A>
Json RecordCodec<R, A>::to_json(const R& value) {
  return record_detail::to_json(record_detail::kTable<R, kReadable>, &value);
}

template <class R, Access A>
void RecordCodec<R, A>::write(const R& value, json::TextWriter& writer) {
  writer.begin_object();
  write_members(value, writer);
  writer.end_object();
}

}  // namespace agent_proto::encoding
