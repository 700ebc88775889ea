#pragma once

// Internally tagged enumerations: a choice among variants, each a record, written as one JSON
// object whose tag key (`type` or `kind`) holds the variant's text and whose other keys are the
// variant's fields. The enumeration is a struct that inherits from std::variant of its variant
// records, in declaration order, and declares its name, tag key and variant texts:
//
//   struct ContentBlock : std::variant<content_block::Text, ...> { using variant::variant; };
//   template <> struct encoding::Tagged<ContentBlock> {
//     static constexpr std::string_view name = "ContentBlock";
//     static constexpr std::string_view tag = "type";
//     static constexpr std::array<std::string_view, 5> texts{"text", ...};
//   };
//   template <> struct encoding::Codec<ContentBlock> : encoding::TaggedCodec<ContentBlock> {};
//   extern template struct encoding::TaggedCodec<ContentBlock>;
//
// and, in its source file, declares each variant record (`struct_variant`) and instantiates
// `template struct encoding::TaggedCodec<ContentBlock>;` after including tagged_impl.hpp.
//
// Reading: an object whose tag may stand anywhere (the other members are held back until the
// object ends, then read as the selected variant's fields, as buffered content), or an array
// whose first element is the tag and whose other elements are the variant's fields in order.
// The tag must be a text naming a variant; in buffered content it may also be the variant's
// position (0 for the first). Errors: a missing tag ("missing field `{tag}`"), a repeated tag
// ("duplicate field `{tag}`"), an unknown text (unknown variant, listing the texts), a tag of
// another kind (expected "variant identifier"), a position past the end ("variant index
// 0 <= i < {n}"), and anything but an object or an array (expected
// "internally tagged enum {Name}").
//
// An enumeration that the system only writes (stream events, configuration answers) declares
// `TaggedCodec<E, Access::write_only>` and gets no reader; its variant records then need no
// reader either.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/record.hpp"

namespace agent_proto::encoding {

template <class E>
struct Tagged;

// The position of the variant that the identifier at `in` names: its text among `texts`, or in
// buffered content also its position.
json::Result<std::size_t> read_variant_identifier(ValueIn in, std::span<const std::string_view> texts);
json::Result<std::size_t> read_variant_identifier(TextIn in, std::span<const std::string_view> texts);

// Reads through the tagged object or array at the reader's place in text: checks its syntax
// and nesting, reads the tag and returns the variant's position. The reader ends after the
// value, whose text the caller then reads again as buffered content.
json::Result<std::size_t> scan_tagged(json::TextReader& reader, std::string_view tag,
                                      std::span<const std::string_view> texts);

// The text of the variant held by a tagged value.
template <class E>
std::string_view tag_text_of(const E& value) {
  return Tagged<E>::texts[value.index()];
}

template <class E, Access kAccess = Access::read_write>
struct TaggedCodec {
  static constexpr bool kReadable = kAccess == Access::read_write;

  static json::Result<E> read(ValueIn in)
    requires kReadable;
  static json::Result<E> read(TextIn in)
    requires kReadable;
  // Reads the variant whose text is `text` from `content`, an object of the variant's fields
  // whose tag is carried elsewhere (such as an envelope's kind): a member under the tag key is
  // skipped, so `text` alone decides the variant. The fields are read as buffered content, as
  // those of a tagged object are. Errors: an unknown text (unknown variant, listing the texts);
  // content that is not an object (expected "internally tagged enum {Name}"); the variant's own
  // errors.
  static json::Result<E> read_named(std::string_view text, const Json& content)
    requires kReadable;
  static Json to_json(const E& value);
  static void write(const E& value, json::TextWriter& writer);
};

}  // namespace agent_proto::encoding
