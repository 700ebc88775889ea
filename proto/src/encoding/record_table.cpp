/*
 * Drives the reading and writing of records described by a RecordTable: its fields' names,
 * aliases, required flags, readers, writers and write rules. A record can be read from a JSON
 * object, where fields are found by key, or, when the table is positional, from an array, where
 * fields are found by position. It can come from a parsed Json value or from text. Either way,
 * visit_map or visit_seq walks the source and calls a FieldReading for each field it picks;
 * FieldReading finds the member inside the untyped record pointer and runs that field's reader.
 * Writing emits the fields in table order or name order. Each field's write rule can leave it out,
 * and an optional tag member can be written alongside.
 */
#include "agent_proto/encoding/record_table.hpp"

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto::encoding::record_detail {

// An empty alias never matches, so an empty key matches only when the field's own name is empty.
bool FieldEntry::matches(std::string_view key) const {
  if (key == name) return true;
  for (const auto& other : aliases) {
    if (!other.empty() && key == other) return true;
  }
  return false;
}

std::string RecordTable::expecting() const { return std::string(kind) + " " + std::string(name); }

std::string RecordTable::expecting_with_length() const {
  const std::size_t size = fields.size();
  // For example, kind "struct", name "Point" and two fields give "struct Point with 2 elements".
  // One field gives "1 element".
  return expecting() + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
}

// The first field in table order whose name or alias matches wins. kNoField means no field
// matches.
std::size_t RecordTable::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].matches(key)) return i;
  }
  return kNoField;
}

// Bit i of `seen` marks field i as read. The result is the first required field in table order
// whose bit is clear; for example, seen = 0b101 with three required fields returns field 1's name.
std::optional<std::string_view> RecordTable::first_missing(std::uint64_t seen) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) return fields[i].name;
  }
  return std::nullopt;
}

namespace {

// The walkers' reader of field `index` from a source of kind In.
template <class In>
struct FieldReading {
  const RecordTable* table;
  void* record;

  // The source kind is chosen at compile time. locate gives the member's address inside `record`,
  // and the reader fills it in place.
  json::Result<void> operator()(std::size_t index, In in) const {
    const FieldEntry& field = table->fields[index];
    if constexpr (std::is_same_v<In, ValueIn>) {
      return field.reader->from_value(in, field.locate(record));
    } else {
      return field.reader->from_text(in, field.locate(record));
    }
  }
};

// Whether the field's rule leaves out its value `member`.
bool left_out(const FieldEntry& field, const void* member) {
  // Members under the always and null_if_absent rules are never left out. For any other rule, the
  // field's writer decides.
  if (field.write == Write::always || field.write == Write::null_if_absent) return false;
  return field.writer->omitted(member, field.write);
}

}  // namespace

json::Result<void> read_record(const RecordTable& table, ValueIn in, std::string_view tag, void* record) {
  const Json& value = *in.value;
  const FieldReading<ValueIn> read_field{&table, record};
  if (value.is_object()) {
    // The tag goes to the map, which passes over the member with that key so that it never reaches
    // a field.
    ValueMap map(value.get_ref<const Json::object_t&>(), in.buffered, tag);
    return visit_map(table, map, read_field);
  }
  if (value.is_array() && table.positional) {
    // A tagged array holds the tag in position 0, so the fields start at index 1.
    ValueSeq seq(value.get_ref<const Json::array_t&>(), in.buffered, tag.empty() ? 0 : 1);
    return visit_seq(table, seq, read_field);
  }
  return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(value), table.expecting()));
}

json::Result<void> read_record(const RecordTable& table, TextIn in, std::string_view tag, void* record) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  // '{' is always accepted, but '[' only for a positional table. Anything else fails as an invalid
  // type naming, for example, "struct Point".
  if (c != '{' && (c != '[' || !table.positional)) {
    return std::unexpected(reader.invalid_type(table.expecting()));
  }
  if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
  json::Nested nested(reader);
  // skip_whitespace only peeked at the opening byte. It is consumed here, after the nesting has
  // been entered.
  reader.eat();
  const FieldReading<TextIn> read_field{&table, record};
  json::Result<void> result;
  if (c == '{') {
    TextMap map(reader, tag);
    result = visit_map(table, map, read_field);
    // On success the object's closing brace is still unread, and end_object's result becomes the
    // read's result.
    if (result) return reader.end_object();
  } else {
    bool first = true;
    if (!tag.empty()) {
      // The tag, already read by the enumeration; buffered content holds it, so it is there.
      if (auto more = reader.has_next_element(first); !more) return std::unexpected(std::move(more).error());
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped).error());
    }
    TextSeq seq(reader, first);
    result = visit_seq(table, seq, read_field);
    // TextSeq::finish has already closed the array, so a success returns directly.
    if (result) return result;
  }
  // A failure that the record found itself (a missing or repeated field, a missing element) is
  // placed after the container's closing byte when that is where the reader stopped.
  reader.close_after_error(c == '{' ? '}' : ']');
  reader.place(result.error());
  return result;
}

Json to_json(const RecordTable& table, const void* record) {
  Json object(Json::value_t::object);
  write_members(table, record, object);
  return object;
}

void write_members(const RecordTable& table, const void* record, Json& object) {
  auto& members = object.get_ref<Json::object_t&>();
  for (const FieldEntry& field : table.fields) {
    const void* member = field.member(record);
    if (left_out(field, member)) continue;
    // insert_or_assign means a later field with the same name replaces an earlier one.
    members.insert_or_assign(std::string(field.name), field.writer->to_json(member));
  }
}

void write_members(const RecordTable& table, const void* record, std::string_view tag, std::string_view text,
                   json::TextWriter& writer) {
  auto write_field = [&](const FieldEntry& field) {
    const void* member = field.member(record);
    if (left_out(field, member)) return;
    writer.key(field.name);
    field.writer->write(member, writer);
  };
  auto write_tag = [&] {
    writer.key(tag);
    writer.string(text);
  };
  // table.ascending lists field indexes in name order. The tag is written just before the first
  // field whose name is greater; for example, tag "kind" falls between "id" and "name". If no
  // field name is greater, the tag goes last. In other orders the tag comes first, followed by the
  // fields in table order.
  if (writer.key_order() == json::KeyOrder::ascending) {
    bool tag_pending = !tag.empty();
    for (const std::uint8_t index : table.ascending) {
      const FieldEntry& field = table.fields[index];
      if (tag_pending && tag < field.name) {
        write_tag();
        tag_pending = false;
      }
      write_field(field);
    }
    if (tag_pending) write_tag();
    return;
  }
  if (!tag.empty()) write_tag();
  for (const FieldEntry& field : table.fields) write_field(field);
}

// The readers and writers that record_impl.hpp declares extern in unoptimised builds.
AGENT_PROTO_COMMON_VALUE_ACCESS();

}  // namespace agent_proto::encoding::record_detail
