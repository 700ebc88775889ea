#pragma once

// A record's field list in type-erased form: a constant table of field descriptors that plain
// code walks to read and write any record. record_impl.hpp builds one table per record from its
// declaration (`Fields<R>`). Each entry holds the field's key, aliases and rules, the place of
// its member in the record, and pointers to the reader and writer of the member's type, which
// are shared by every field of that type. The walkers over objects and arrays and every error
// text they produce are compiled once, in record_table.cpp, and not again for each record.
//
// This header is for the codec's own definitions (record_impl.hpp, yaml_record_impl.hpp); records
// are declared with record.hpp and read and written through codec.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/source.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::encoding::record_detail {

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// How a value of one type is read, given the address of the value to fill.
struct ValueReader {
  json::Result<void> (*from_value)(ValueIn in, void* slot);
  json::Result<void> (*from_text)(TextIn in, void* slot);
};

// How a value of one type is written, given its address.
struct ValueWriter {
  Json (*to_json)(const void* slot);
  void (*write)(const void* slot, json::TextWriter& writer);
  // Whether the value is left out under `rule` (one of the omit_if_ rules).
  bool (*omitted)(const void* slot, Write rule);
};

// One field of a record.
struct FieldEntry {
  std::string_view name;
  std::array<std::string_view, 3> aliases;
  bool has_default;
  bool required;
  Write write;
  // The address of the field's member within `record`.
  void* (*locate)(void* record);
  // Null in the table of a record that is only written.
  const ValueReader* reader;
  const ValueWriter* writer;

  // Whether `key` is the field's name or one of its aliases.
  bool matches(std::string_view key) const;
  const void* member(const void* record) const { return locate(const_cast<void*>(record)); }
};

// One record: its name as errors give it and its fields in declaration order (at most 64).
struct RecordTable {
  std::string_view kind;  // "struct" or "struct variant"
  std::string_view name;
  bool positional;
  std::span<const FieldEntry> fields;
  // The positions of the fields taken in ascending byte order of their keys.
  std::span<const std::uint8_t> ascending;

  // "struct {name}"
  std::string expecting() const;
  // "struct {name} with {n} elements"
  std::string expecting_with_length() const;
  // The position of the field that `key` names, or kNoField.
  std::size_t find(std::string_view key) const;
  // The first required field, in declaration order, whose bit in `seen` is not set.
  std::optional<std::string_view> first_missing(std::uint64_t seen) const;
};

// Reads the fields of a record into `record`, a default-constructed record of the table's type:
// from an object (or, unless the record is objects-only, an array) at `in`. A non-empty `tag`
// reads the record as the content of a tagged variant: a member `tag` of the object, or the
// first element of the array, is left out. Errors are those of record.hpp; in text they are
// placed where the reader stopped. The record's own check is the caller's.
json::Result<void> read_record(const RecordTable& table, ValueIn in, std::string_view tag, void* record);
json::Result<void> read_record(const RecordTable& table, TextIn in, std::string_view tag, void* record);

// Adds the fields of `record` that its rules do not leave out, to an object already begun. In
// text, the keys come in the writer's key order, with one more member `tag`: `text` (a variant's
// tag) when `tag` is not empty: first in declaration order, at its place in ascending order.
void write_members(const RecordTable& table, const void* record, Json& object);
void write_members(const RecordTable& table, const void* record, std::string_view tag, std::string_view text,
                   json::TextWriter& writer);

// The record as a JSON object: its members as write_members adds them.
Json to_json(const RecordTable& table, const void* record);

// Object form: keys in any order; each known key read at once with `read_field(index, in)`; a
// key met twice refused; the required fields checked in declaration order at the end. Works on
// any map walker (source.hpp, tree.hpp).
template <class Map, class ReadField>
json::Result<void> visit_map(const RecordTable& table, Map& map, ReadField&& read_field) {
  std::uint64_t seen = 0;
  while (true) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    const std::size_t index = table.find(**key);
    if (index == kNoField) {
      if (auto skipped = map.skip(); !skipped) return std::unexpected(std::move(skipped).error());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return std::unexpected(json::ReadError::duplicate_field(table.fields[index].name));
    seen |= bit;
    auto in = map.value();
    if (!in) return std::unexpected(std::move(in).error());
    if (auto status = read_field(index, *in); !status) return std::unexpected(std::move(status).error());
  }
  if (auto missing = table.first_missing(seen)) return std::unexpected(json::ReadError::missing_field(*missing));
  return {};
}

// Positional form: one element per field in declaration order, each read with
// `read_field(index, in)`. A missing element is refused with the field's position, unless the
// field (and so every later one) has a default.
template <class Seq, class ReadField>
json::Result<void> visit_seq(const RecordTable& table, Seq& seq, ReadField&& read_field) {
  for (std::size_t index = 0; index < table.fields.size(); ++index) {
    auto more = seq.has_next();
    if (!more) return std::unexpected(std::move(more).error());
    if (*more) {
      if (auto status = read_field(index, seq.element()); !status) return std::unexpected(std::move(status).error());
    } else if (!table.fields[index].has_default) {
      return std::unexpected(json::ReadError::invalid_length(index, table.expecting_with_length()));
    }
  }
  return seq.finish();
}

}  // namespace agent_proto::encoding::record_detail
