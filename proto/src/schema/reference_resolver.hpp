#pragma once

// Reference resolution inside one schema document: URI references resolved against a base URI
// (RFC 3986), JSON Pointer fragments walked through the document, anchors looked up in their
// resource. Only resources of the document itself are known; an address outside it is refused,
// never fetched.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "compiled_schema.hpp"

namespace agent_proto::schema::detail {

// The base URI of a document whose root has no "$id".
inline constexpr std::string_view kDocumentBaseUri = "urn:quelmo:schema-root";

// Where a reference leads: the JSON Pointer of the target within the document, the resource the
// reference named, and the plain-name fragment when it named an anchor.
struct ReferenceTarget {
  std::string location;
  const Resource* resource = nullptr;
  std::string anchor;
  // The anchor is a "$dynamicAnchor" of that resource.
  bool dynamic_anchor = false;
};

// `reference` (an absolute or relative URI reference) resolved against the absolute `base`,
// with an empty fragment ("#") removed. Errors: "invalid reference '{}'" when either does not
// parse as a URI reference.
[[nodiscard]] std::expected<std::string, std::string> resolve_uri(std::string_view base, std::string_view reference);

// Resolves the reference `reference`, written in the resource `base` at JSON Pointer
// `written_at`, to a place in `document`. Errors: the reference does not parse; it names a
// resource the document does not hold ("... names a document outside this schema"); its
// pointer or anchor leads nowhere ("... does not resolve inside the schema").
[[nodiscard]] std::expected<ReferenceTarget, std::string> resolve_reference(const Document& document,
                                                                           const Resource& base,
                                                                           std::string_view reference,
                                                                           std::string_view written_at);

// Appends `name` to `out` as one JSON Pointer token: "~" written "~0", "/" written "~1".
void append_pointer_token(std::string& out, std::string_view name);

// JSON Pointer `location` extended by one member name (escaped as RFC 6901 asks) or index.
[[nodiscard]] std::string pointer_child(std::string_view location, std::string_view name);
[[nodiscard]] std::string pointer_child(std::string_view location, std::size_t index);

// The parent of a non-empty JSON Pointer (the text before its last "/").
[[nodiscard]] std::string_view pointer_parent(std::string_view location);

// The value at the escaped JSON Pointer `location` inside `root`, or null when none is there.
[[nodiscard]] const Json* value_at(const Json& root, std::string_view location);

// The location of a node on a cycle of in-place applications (references, "allOf", "anyOf",
// "oneOf", "not", "if"/"then"/"else", dependent schemas) that never moves to a part of the
// value: evaluating it would never end. A $dynamicRef or $recursiveRef counts as leading to
// every node it may land on. None when there is no such cycle.
[[nodiscard]] std::optional<std::string> find_reference_cycle(const Document& document);

// "'#/a/b'": how compile errors name a place in the schema.
[[nodiscard]] std::string quoted_location(std::string_view location);

}  // namespace agent_proto::schema::detail
