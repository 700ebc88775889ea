#pragma once

// The definitions of RecordCodec. Included only by the source file that declares a record's
// fields (and instantiates its codec there); everyone else sees the declarations in record.hpp.

#include <bit>
#include <utility>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto::encoding {
namespace record_detail {

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

template <class Spec>
std::size_t find_field(const Spec& spec, std::string_view key) {
  std::size_t found = kNoField;
  std::size_t index = 0;
  std::apply([&](const auto&... fields) { static_cast<void>(((fields.matches(key) ? (found = index, true) : (++index, false)) || ...)); },
             spec.fields);
  return found;
}

template <class Spec>
std::string_view field_name(const Spec& spec, std::size_t index) {
  std::string_view name;
  std::size_t i = 0;
  std::apply([&](const auto&... fields) { static_cast<void>(((i++ == index ? (name = fields.name, true) : false) || ...)); },
             spec.fields);
  return name;
}

// The first required field, in declaration order, whose key was not met.
template <class Spec>
std::optional<std::string_view> first_missing(const Spec& spec, std::uint64_t seen) {
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fields) {
        static_cast<void>(
            ((fields.required() && !(seen & (std::uint64_t{1} << i)) ? (missing = fields.name, true) : (++i, false)) || ...));
      },
      spec.fields);
  return missing;
}

template <class R, class FieldT, class In>
json::Result<void> read_into(const FieldT& field, In in, R& out) {
  auto value = FieldT::ValueCodec::read(in);
  if (!value) return std::unexpected(std::move(value).error());
  out.*field.member = std::move(*value);
  return {};
}

// Object form: keys in any order; each known key read at once; a key met twice refused; the
// required fields checked in declaration order at the end.
template <class R, class Spec, class Map>
json::Result<R> visit_map(const Spec& spec, Map& map) {
  R out{};
  std::uint64_t seen = 0;
  while (true) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    const std::size_t index = find_field(spec, **key);
    if (index == kNoField) {
      if (auto skipped = map.skip(); !skipped) return std::unexpected(std::move(skipped).error());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return std::unexpected(json::ReadError::duplicate_field(field_name(spec, index)));
    seen |= bit;
    auto in = map.value();
    if (!in) return std::unexpected(std::move(in).error());
    json::Result<void> status;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... fields) {
          static_cast<void>(((i++ == index ? (status = read_into(fields, *in, out), true) : false) || ...));
        },
        spec.fields);
    if (!status) return std::unexpected(std::move(status).error());
  }
  if (auto missing = first_missing(spec, seen)) return std::unexpected(json::ReadError::missing_field(*missing));
  return out;
}

// Positional form: one element per field in declaration order. A missing element is refused
// with the field's position, unless the field (and so every later one) has a default.
template <class R, class Spec, class Seq>
json::Result<R> visit_seq(const Spec& spec, Seq& seq) {
  R out{};
  json::Result<void> status;
  std::size_t index = 0;
  auto step = [&](const auto& field) -> bool {
    auto more = seq.has_next();
    if (!more) {
      status = std::unexpected(std::move(more).error());
      return false;
    }
    if (*more) {
      status = read_into(field, seq.element(), out);
      if (!status) return false;
    } else if (!field.has_default) {
      status = std::unexpected(json::ReadError::invalid_length(index, spec.expecting_with_length()));
      return false;
    }
    ++index;
    return true;
  };
  std::apply([&](const auto&... fields) { static_cast<void>((step(fields) && ...)); }, spec.fields);
  if (!status) return std::unexpected(std::move(status).error());
  if (auto end = seq.finish(); !end) return std::unexpected(std::move(end).error());
  return out;
}

template <class R, class Spec>
json::Result<R> read_value(const Spec& spec, ValueIn in, std::string_view tag) {
  const Json& value = *in.value;
  if (value.is_object()) {
    ValueMap map(value.get_ref<const Json::object_t&>(), in.buffered, tag);
    return visit_map<R>(spec, map);
  }
  if (value.is_array() && spec.positional) {
    ValueSeq seq(value.get_ref<const Json::array_t&>(), in.buffered, tag.empty() ? 0 : 1);
    return visit_seq<R>(spec, seq);
  }
  return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(value), spec.expecting()));
}

template <class R, class Spec>
json::Result<R> read_text(const Spec& spec, TextIn in, std::string_view tag) {
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  if (c != '{' && (c != '[' || !spec.positional)) {
    return std::unexpected(reader.invalid_type(spec.expecting()));
  }
  if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered).error());
  json::Nested nested(reader);
  reader.eat();
  json::Result<R> result = std::unexpected(json::ReadError::custom(""));
  if (c == '{') {
    TextMap map(reader, tag);
    result = visit_map<R>(spec, map);
    if (result) {
      if (auto end = reader.end_object(); !end) return std::unexpected(std::move(end).error());
      return result;
    }
  } else {
    bool first = true;
    if (!tag.empty()) {
      // The tag, already read by the enumeration; buffered content holds it, so it is there.
      if (auto more = reader.has_next_element(first); !more) return std::unexpected(std::move(more).error());
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped).error());
    }
    TextSeq seq(reader, first);
    result = visit_seq<R>(spec, seq);
    if (result) return result;
  }
  // A failure that the record found itself (a missing or repeated field, a missing element) is
  // placed after the container's closing byte when that is where the reader stopped.
  reader.close_after_error(c == '{' ? '}' : ']');
  reader.place(result.error());
  return result;
}

template <class R, class Spec, TreeSource In>
json::Result<R> read_tree(const Spec& spec, In in) {
  json::Result<R> result = std::unexpected(json::ReadError::custom(""));
  auto seq = spec.positional ? in.seq() : std::nullopt;
  if (auto map = in.map()) {
    result = visit_map<R>(spec, *map);
  } else if (seq) {
    result = visit_seq<R>(spec, *seq);
  } else {
    return std::unexpected(placed(in, json::ReadError::invalid_type(in.found(), spec.expecting())));
  }
  if (!result) in.place(result.error());
  return result;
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

template <class R>
json::Result<R> checked_text(json::Result<R> result, TextIn in) {
  result = checked<R>(std::move(result));
  if (!result) in.reader->place(result.error());
  return result;
}

template <class R, class FieldT>
void write_member(const FieldT& field, const R& value, Json& object) {
  if (field.omitted(value)) return;
  object.get_ref<Json::object_t&>().insert_or_assign(std::string(field.name), FieldT::ValueCodec::to_json(value.*field.member));
}

template <class R, class FieldT>
void write_member(const FieldT& field, const R& value, json::TextWriter& writer) {
  if (field.omitted(value)) return;
  writer.key(field.name);
  FieldT::ValueCodec::write(value.*field.member, writer);
}

// The keys of a record's fields in declaration order, and the positions of the fields taken in
// ascending byte order of their keys.
template <std::size_t N>
struct KeyPlan {
  std::array<std::string_view, N> names{};
  std::array<std::size_t, N> ascending{};
};

template <class R>
constexpr auto key_plan() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<R>::value.fields)>>;
  KeyPlan<n> plan;
  std::size_t next = 0;
  std::apply([&](const auto&... fields) { ((plan.names[next++] = fields.name), ...); }, Fields<R>::value.fields);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    while (j > 0 && plan.names[i] < plan.names[plan.ascending[j - 1]]) {
      plan.ascending[j] = plan.ascending[j - 1];
      --j;
    }
    plan.ascending[j] = i;
  }
  return plan;
}

template <class R, std::size_t I>
void write_field_at(const R& value, json::TextWriter& writer) {
  write_member(std::get<I>(Fields<R>::value.fields), value, writer);
}

template <class R, std::size_t... Is>
constexpr auto field_writers(std::index_sequence<Is...>) {
  return std::array<void (*)(const R&, json::TextWriter&), sizeof...(Is)>{&write_field_at<R, Is>...};
}

// Writes the members of `value` in ascending byte order of their keys; a member `tag`: `text`,
// when `tag` is not empty, stands at its place among them.
template <class R>
void write_ascending(const R& value, std::string_view tag, std::string_view text, json::TextWriter& writer) {
  static constexpr auto plan = key_plan<R>();
  static constexpr auto writers = field_writers<R>(std::make_index_sequence<plan.names.size()>{});
  bool tag_pending = !tag.empty();
  for (const std::size_t i : plan.ascending) {
    if (tag_pending && tag < plan.names[i]) {
      writer.key(tag);
      writer.string(text);
      tag_pending = false;
    }
    writers[i](value, writer);
  }
  if (tag_pending) {
    writer.key(tag);
    writer.string(text);
  }
}

}  // namespace record_detail

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read(ValueIn in)
  requires kReadable
{
  return record_detail::checked<R>(record_detail::read_value<R>(Fields<R>::value, in, {}));
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read(TextIn in)
  requires kReadable
{
  return record_detail::checked_text<R>(record_detail::read_text<R>(Fields<R>::value, in, {}), in);
}

template <class R, Access A>
template <TreeSource In>
json::Result<R> RecordCodec<R, A>::read(In in)
  requires kReadable
{
  auto result = record_detail::checked<R>(record_detail::read_tree<R>(Fields<R>::value, in));
  if (!result) in.place(result.error());
  return result;
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read_variant(ValueIn in, std::string_view tag)
  requires kReadable
{
  return record_detail::checked<R>(record_detail::read_value<R>(Fields<R>::value, ValueIn{in.value, true}, tag));
}

template <class R, Access A>
json::Result<R> RecordCodec<R, A>::read_variant(TextIn in, std::string_view tag)
  requires kReadable
{
  return record_detail::checked_text<R>(record_detail::read_text<R>(Fields<R>::value, in, tag), in);
}

template <class R, Access A>
void RecordCodec<R, A>::write_members(const R& value, Json& object) {
  std::apply([&](const auto&... fields) { (record_detail::write_member(fields, value, object), ...); },
             Fields<R>::value.fields);
}

template <class R, Access A>
void RecordCodec<R, A>::write_members(const R& value, json::TextWriter& writer) {
  write_tagged_members(value, {}, {}, writer);
}

template <class R, Access A>
void RecordCodec<R, A>::write_tagged_members(const R& value, std::string_view tag, std::string_view text,
                                             json::TextWriter& writer) {
  if (writer.key_order() == json::KeyOrder::ascending) {
    record_detail::write_ascending(value, tag, text, writer);
    return;
  }
  if (!tag.empty()) {
    writer.key(tag);
    writer.string(text);
  }
  std::apply([&](const auto&... fields) { (record_detail::write_member(fields, value, writer), ...); },
             Fields<R>::value.fields);
}

template <class R, Access A>
Json RecordCodec<R, A>::to_json(const R& value) {
  Json object(Json::value_t::object);
  write_members(value, object);
  return object;
}

template <class R, Access A>
void RecordCodec<R, A>::write(const R& value, json::TextWriter& writer) {
  writer.begin_object();
  write_members(value, writer);
  writer.end_object();
}

}  // namespace agent_proto::encoding
