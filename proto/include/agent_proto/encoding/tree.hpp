#pragma once

// Tree sources: documents of another format (the runtime's TOML configuration file) read through
// the same field declarations as JSON. A tree source is a small handle on one value of an already
// parsed document. It says what the value is and walks its tables and arrays; the codec decides
// what each type accepts and builds every error text from json::ReadError. The source keeps the
// format's own rules: the order in which a table's keys are visited, what happens to surplus array
// elements, how an enumeration may be written, and where a failure is placed.
//
// This header only states the contract (the concept `TreeSource`); it reads nothing itself.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::encoding {

// What a tree source provides, for a source `in` (copied freely; it owns nothing):
//
//   in.found()        the value as error messages describe it ("string \"x\"", "map", ...).
//   in.boolean()      the value when it is a boolean, else nothing.
//   in.string()       the value when it is a text, else nothing; the view lives as long as the
//                     document.
//   in.number()       the value when it is a number of any kind, else nothing.
//   in.is_null()      whether the value is the format's null (reads as an absent optional).
//   in.map()          a walker over the value's members when it is a table or object, else nothing.
//                     The walker has the interface of ValueMap: next_key(), value(), skip().
//   in.seq()          a walker over the value's elements when it is an array, else nothing. The
//                     walker has the interface of ValueSeq: has_next(), element(), finish();
//                     finish() decides whether surplus elements are refused or ignored.
//   in.unit_variant(texts)
//                     the position among `texts` of the enumeration value written here, or the
//                     failure in the format's own words (unknown names through
//                     json::ReadError::unknown_variant).
//   in.place(error)   records that `error` was found at this value. Called by every reader as an
//                     error passes out of the value it reads, innermost first, so the source keeps
//                     the first place it is told and ignores the later ones.
template <class In>
concept TreeSource =
    std::copyable<In> && requires(const In in, json::ReadError& error, std::span<const std::string_view> texts) {
      { in.found() } -> std::same_as<json::Unexpected>;
      { in.boolean() } -> std::same_as<std::optional<bool>>;
      { in.string() } -> std::same_as<std::optional<std::string_view>>;
      { in.number() } -> std::same_as<std::optional<json::Number>>;
      { in.is_null() } -> std::same_as<bool>;
      { in.map() } -> std::same_as<std::optional<typename In::Map>>;
      { in.seq() } -> std::same_as<std::optional<typename In::Seq>>;
      { in.unit_variant(texts) } -> std::same_as<json::Result<std::size_t>>;
      in.place(error);
    };

// `error`, after telling `in` where it was found.
template <TreeSource In>
json::ReadError placed(const In& in, json::ReadError error) {
  in.place(error);
  return error;
}

}  // namespace agent_proto::encoding
