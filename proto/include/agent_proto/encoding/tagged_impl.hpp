/*
 * TaggedCodec reads in two passes: it first finds the tag, either as an object member or as an
 * array's first element, or by scanning the text, and turns it into a variant position. It then
 * reads the whole value again as buffered content through the chosen alternative's record codec,
 * which leaves the tag out. Writing sets the tag and then the alternative's members into a JSON
 * object, or, in text, lets the record writer place the tag among its keys.
 */
#pragma once

// The definitions of TaggedCodec, included by the source file that instantiates one. The
// variant records' codecs must be instantiated there as well (record_impl.hpp).

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto::encoding {
namespace tagged_detail {

// Only declared and used inside decltype: binding a const E& to this parameter deduces the
// std::variant that E inherits from, so Base<E> names that variant.
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);

template <class E>
using Base = decltype(variant_base(std::declval<const E&>()));

template <class E>
std::string expecting() {
  std::string text = "internally tagged enum ";
  text += Tagged<E>::name;
  return text;
}

// Reads the variant at `index` from the buffered content at `in`.
template <class E, class In, std::size_t... Is>
json::Result<E> read_alternative(std::size_t index, In in, std::index_sequence<Is...>) {
  // Stays an error only if no alternative's position equals `index`.
  json::Result<E> result = std::unexpected(json::ReadError::custom(""));
  auto attempt = [&]<std::size_t I>() {
    using Alternative = std::variant_alternative_t<I, Base<E>>;
    auto value = RecordCodec<Alternative>::read_variant(in, Tagged<E>::tag);
    if (value) {
      result = E(std::in_place_index<I>, std::move(*value));
    } else {
      result = std::unexpected(std::move(value).error());
    }
  };
  // The fold over || stops at the first position equal to `index`, so only that one attempt runs;
  // with three alternatives and index 2, attempt<2> alone is called.
  static_cast<void>(((Is == index ? (attempt.template operator()<Is>(), true) : false) || ...));
  return result;
}

template <class E, class In>
json::Result<E> read_alternative(std::size_t index, In in) {
  return read_alternative<E>(index, in, std::make_index_sequence<std::variant_size_v<Base<E>>>{});
}

}  // namespace tagged_detail

template <class E, Access A>
json::Result<E> TaggedCodec<E, A>::read(ValueIn in)
  requires kReadable
{
  const Json& value = *in.value;
  const Json* tag_value = nullptr;
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    const auto it = members.find(Tagged<E>::tag);
    if (it == members.end()) return std::unexpected(json::ReadError::missing_field(Tagged<E>::tag));
    tag_value = &it->second;
  } else if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    // An empty array has no first element to serve as the tag, so it fails like an object without
    // the tag key.
    if (elements.empty()) return std::unexpected(json::ReadError::missing_field(Tagged<E>::tag));
    tag_value = &elements.front();
  } else {
    return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(value), tagged_detail::expecting<E>()));
  }
  // The tag keeps the outer value's `buffered` flag, so a numeric position is accepted only in
  // buffered content.
  auto index = read_variant_identifier(ValueIn{tag_value, in.buffered}, Tagged<E>::texts);
  if (!index) return std::unexpected(std::move(index).error());
  // The alternative is always read as buffered content; the record reader skips the tag member or
  // the first element.
  return tagged_detail::read_alternative<E>(*index, ValueIn{&value, true});
}

template <class E, Access A>
json::Result<E> TaggedCodec<E, A>::read(TextIn in)
  requires kReadable
{
  json::TextReader& reader = *in.reader;
  const int c = reader.skip_whitespace();
  if (c != '{' && c != '[') return std::unexpected(reader.invalid_type(tagged_detail::expecting<E>()));
  // The recorded start and the reader's place after the scan bound the whole tagged value, from
  // its '{' or '[' to its end.
  const std::size_t start = reader.index();
  auto index = scan_tagged(reader, Tagged<E>::tag, Tagged<E>::texts);
  if (!index) return std::unexpected(std::move(index).error());
  // The copy is marked as buffered, so its errors carry no position; place() then gives them the
  // outer reader's position.
  json::TextReader content(reader.text().substr(start, reader.index() - start), true);
  auto value = tagged_detail::read_alternative<E>(*index, TextIn{&content});
  // A failure inside the variant is reported at the end of the tagged value.
  if (!value) reader.place(value.error());
  return value;
}

template <class E, Access A>
json::Result<E> TaggedCodec<E, A>::read_named(std::string_view text, const Json& content)
  requires kReadable
{
  // The text is checked before the content's kind, so an unknown text is reported even when the
  // content is not an object.
  auto index = match_variant(text, Tagged<E>::texts);
  if (!index) return std::unexpected(std::move(index).error());
  if (!content.is_object()) {
    return std::unexpected(json::ReadError::invalid_type(json::Unexpected::of(content), tagged_detail::expecting<E>()));
  }
  return tagged_detail::read_alternative<E>(*index, ValueIn{&content, true});
}

template <class E, Access A>
Json TaggedCodec<E, A>::to_json(const E& value) {
  Json object(Json::value_t::object);
  // The tag member is set before any field is added.
  object[std::string(Tagged<E>::tag)] = std::string(tag_text_of(value));
  std::visit(
      [&object]<class Alternative>(const Alternative& alternative) {
        RecordCodec<Alternative>::write_members(alternative, object);
      },
      static_cast<const tagged_detail::Base<E>&>(value));
  return object;
}

template <class E, Access A>
void TaggedCodec<E, A>::write(const E& value, json::TextWriter& writer) {
  writer.begin_object();
  std::visit(
      [&writer, &value]<class Alternative>(const Alternative& alternative) {
        // The record writer places the tag member among the fields in the writer's key order.
        RecordCodec<Alternative>::write_tagged_members(alternative, Tagged<E>::tag, tag_text_of(value), writer);
      },
      static_cast<const tagged_detail::Base<E>&>(value));
  writer.end_object();
}

}  // namespace agent_proto::encoding
