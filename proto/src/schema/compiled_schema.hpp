#pragma once

// The compiled form of one JSON Schema document: every subschema the document uses becomes a
// `Node` holding its keywords in evaluation order, with references already resolved to their
// target nodes. A compiled document is immutable and shared: any number of threads evaluate it
// at once. Nodes point into the document's own copy of the schema, which never changes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema::detail {

struct Node;

// A schema resource: the document root or a subschema with its own "$id". References name
// resources by absolute URI; $dynamicRef and $recursiveRef search them along the dynamic scope.
struct Resource {
  std::string uri;
  // JSON Pointer of the resource's root within the document.
  std::string location;
  const Node* root = nullptr;
  // "$anchor", "$dynamicAnchor" and plain-name "$id" fragments: name → JSON Pointer.
  std::unordered_map<std::string, std::string> anchors;
  // "$dynamicAnchor" only: name → JSON Pointer, and the compiled nodes once known.
  std::unordered_map<std::string, std::string> dynamic_anchors;
  std::unordered_map<std::string, const Node*> dynamic_anchor_nodes;
  // "$recursiveAnchor": true at the resource root.
  bool recursive_anchor = false;
};

// Bit flags of the "type" keyword.
enum TypeBit : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct TypeKeyword {
  std::uint8_t mask = 0;
  const Json* value = nullptr;
};
struct EnumKeyword {
  const Json* values = nullptr;
};
struct ConstKeyword {
  const Json* value = nullptr;
};
struct MultipleOfKeyword {
  const Json* divisor = nullptr;
};
enum class Bound : std::uint8_t { maximum, exclusive_maximum, minimum, exclusive_minimum };
struct BoundKeyword {
  Bound bound = Bound::maximum;
  const Json* limit = nullptr;
};
// maxLength, minLength, maxItems, minItems, maxProperties, minProperties.
enum class Count : std::uint8_t { max_length, min_length, max_items, min_items, max_properties, min_properties };
struct CountKeyword {
  Count count = Count::max_length;
  std::uint64_t limit = 0;
};
struct PatternKeyword {
  const RE2* regex = nullptr;
  const std::string* source = nullptr;
};
struct UniqueItemsKeyword {};
// A list of schemas for the first items ("prefixItems", or "items" as a list before 2020-12).
struct PrefixItemsKeyword {
  std::string_view keyword;
  std::vector<const Node*> schemas;
};
// One schema for every item from `start` on ("items", or "additionalItems" after a list).
struct ItemsKeyword {
  std::string_view keyword;
  std::size_t start = 0;
  const Node* schema = nullptr;
};
struct ContainsKeyword {
  const Node* schema = nullptr;
  std::uint64_t min = 1;
  std::optional<std::uint64_t> max;
  // Whether matching items count as evaluated for "unevaluatedItems" (2020-12).
  bool annotates = false;
};
struct RequiredKeyword {
  std::vector<const std::string*> names;
};
struct NamedSchema {
  const std::string* name = nullptr;
  const Node* schema = nullptr;
};
// Sorted by name, in the byte order of the instance's keys.
struct PropertiesKeyword {
  std::vector<NamedSchema> properties;
};
struct PatternSchema {
  const RE2* regex = nullptr;
  const Node* schema = nullptr;
};
struct PatternPropertiesKeyword {
  std::vector<PatternSchema> patterns;
};
struct AdditionalPropertiesKeyword {
  const Node* schema = nullptr;
  // The sibling "properties" names (sorted) and "patternProperties" patterns.
  std::vector<const std::string*> known;
  std::vector<const RE2*> patterns;
};
struct DependentRequiredKeyword {
  std::string_view keyword;
  std::vector<std::pair<const std::string*, std::vector<const std::string*>>> dependencies;
};
struct DependentSchemasKeyword {
  std::string_view keyword;
  std::vector<NamedSchema> dependencies;
};
struct PropertyNamesKeyword {
  const Node* schema = nullptr;
};
struct IfKeyword {
  const Node* condition = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
};
enum class Combinator : std::uint8_t { all_of, any_of, one_of };
struct CombinatorKeyword {
  Combinator combinator = Combinator::all_of;
  std::vector<const Node*> schemas;
  // The keyword's list as written, for messages.
  const Json* list = nullptr;
};
struct NotKeyword {
  const Node* schema = nullptr;
};
struct RefKeyword {
  const Node* target = nullptr;
};
// $dynamicRef: `dynamic` when the static target carries the $dynamicAnchor `anchor`, so that the
// outermost resource of the dynamic scope with that anchor decides the target.
struct DynamicRefKeyword {
  const Node* target = nullptr;
  std::string anchor;
  bool dynamic = false;
};
// $recursiveRef: `dynamic` when the static target (the current resource root) has
// "$recursiveAnchor": true.
struct RecursiveRefKeyword {
  const Node* target = nullptr;
  bool dynamic = false;
};
struct UnevaluatedPropertiesKeyword {
  const Node* schema = nullptr;
};
struct UnevaluatedItemsKeyword {
  const Node* schema = nullptr;
};

using Keyword = std::variant<TypeKeyword, EnumKeyword, ConstKeyword, MultipleOfKeyword, BoundKeyword, CountKeyword,
                             PatternKeyword, UniqueItemsKeyword, PrefixItemsKeyword, ItemsKeyword, ContainsKeyword,
                             RequiredKeyword, PropertiesKeyword, PatternPropertiesKeyword, AdditionalPropertiesKeyword,
                             DependentRequiredKeyword, DependentSchemasKeyword, PropertyNamesKeyword, IfKeyword,
                             CombinatorKeyword, NotKeyword, RefKeyword, DynamicRefKeyword, RecursiveRefKeyword,
                             UnevaluatedPropertiesKeyword, UnevaluatedItemsKeyword>;

struct Node {
  const Json* json = nullptr;
  // JSON Pointer of the subschema within the document.
  std::string location;
  Resource* resource = nullptr;
  // Set for the boolean schemas true and false.
  std::optional<bool> boolean;
  std::vector<Keyword> keywords;
  // Whether the node has "unevaluatedProperties" or "unevaluatedItems", and so needs to know
  // what its other keywords evaluated.
  bool reads_annotations = false;
};

struct Document {
  Json schema;
  Draft draft = Draft::draft2020_12;
  // Stable addresses: keywords point at nodes, nodes at resources.
  std::deque<Node> nodes;
  std::deque<Resource> resources;
  std::unordered_map<std::string, Node*> nodes_by_location;
  std::unordered_map<std::string, Resource*> resources_by_uri;
  std::vector<std::unique_ptr<const RE2>> patterns;
  const Node* root = nullptr;
};

}  // namespace agent_proto::schema::detail
