/*
 * Turns a JSON Schema into the compiled Document that validation runs on. compile_document copies
 * the schema into the document, takes the draft from a root "$schema" or the default, and runs
 * SchemaCompiler. The compiler walks the schema from its root, making one Node per subschema
 * location and registering resources and anchors as it meets "$id", "$anchor" and the draft's
 * dynamic anchors. Each reference keyword gets an empty slot plus a PendingReference. After the
 * walk, references are resolved to nodes, dynamic anchors are linked and reference cycles are
 * refused; the first problem stops compilation with a message naming its JSON Pointer location.
 */
#include "compiler.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_proto/json/text_writer.hpp"
#include "ecma_pattern.hpp"
#include "keyword_values.hpp"
#include "reference_resolver.hpp"

namespace agent_proto::schema::detail {
namespace {

using Outcome = std::expected<void, std::string>;
using NodeOutcome = std::expected<const Node*, std::string>;

// Depth counts the subschema steps below the place where compile started; the root starts at 0,
// and node_at starts again at 0.
constexpr std::size_t kMaxSchemaNesting = json::kMaxNesting;

enum class ReferenceKind : std::uint8_t { ref, dynamic_ref, recursive_ref };

// A reference waiting for its target, recorded during the walk and filled in by resolve_pending.
struct PendingReference {
  Node* node = nullptr;
  // An index into node->keywords rather than a pointer, because later keywords of the same node
  // grow that vector and may move its elements.
  std::size_t keyword = 0;
  ReferenceKind kind = ReferenceKind::ref;
  // Views the reference text inside Document::schema, which lives as long as the document and is
  // not changed.
  std::string_view reference;
  // The resource in force at the referring node, which is the base a relative reference resolves
  // against.
  const Resource* base = nullptr;
  // JSON Pointer of the reference keyword itself, such as "/properties/a/$ref", for error
  // messages.
  std::string written_at;
};

class SchemaCompiler {
 public:
  explicit SchemaCompiler(Document& document) : doc_(document) {}

  // The steps must run in this order. References resolve only after the whole tree is compiled, so
  // every "$id" and anchor they may name is registered. Dynamic anchors are linked after
  // resolving, because resolving can still compile nodes. Cycles are checked once every target is
  // known.
  Outcome run() {
    Resource& document_resource = doc_.resources.emplace_back();
    document_resource.uri = std::string(kDocumentBaseUri);
    // The document resource exists before the root is compiled, so a root "$id" resolves against
    // kDocumentBaseUri.
    doc_.resources_by_uri.emplace(document_resource.uri, &document_resource);
    auto root = compile(doc_.schema, "", &document_resource, 0, true);
    if (!root) return std::unexpected(std::move(root).error());
    doc_.root = *root;
    // When the root has its own "$id" it enters a new resource and the document resource gets no
    // root from identify; both then share the root node.
    if (document_resource.root == nullptr) document_resource.root = *root;
    if (auto done = compile_root_properties(); !done) return done;
    if (auto done = resolve_pending(); !done) return done;
    link_dynamic_anchors();
    return refuse_cycles();
  }

 private:
  // ---- Nodes -----------------------------------------------------------------------------

  NodeOutcome compile(const Json& json, std::string location, Resource* resource, std::size_t depth,
                      bool registering) {
    // Each location compiles once, so a second reach, through another keyword or node_at, gets the
    // same node.
    if (const auto found = doc_.nodes_by_location.find(location); found != doc_.nodes_by_location.end()) {
      return found->second;
    }
    if (depth > kMaxSchemaNesting) {
      return std::unexpected("schema nesting exceeds " + std::to_string(kMaxSchemaNesting) + " levels at " +
                             quoted_location(location));
    }
    if (!json.is_object() && !json.is_boolean()) {
      return std::unexpected("schema must be an object or a boolean at " + quoted_location(location));
    }
    // Nodes live in a deque, so the address stored in nodes_by_location and in other nodes'
    // keywords stays valid as more nodes are added.
    Node& node = doc_.nodes.emplace_back();
    node.json = &json;
    node.location = std::move(location);
    node.resource = resource;
    // Registered before its keywords compile, so any later lookup of this location finds this
    // node.
    doc_.nodes_by_location.emplace(node.location, &node);
    if (json.is_boolean()) {
      node.boolean = json.get<bool>();
      return &node;
    }
    const auto& object = json.get_ref<const Json::object_t&>();
    // Only the main walk registers; nodes compiled later by node_at keep their ancestor's resource
    // and add no resources or anchors.
    if (registering) {
      auto identified = identify(node, object, resource);
      if (!identified) return std::unexpected(std::move(identified).error());
      resource = *identified;
      node.resource = resource;
    }
    if (auto done = compile_keywords(node, object, resource, depth, registering); !done) {
      return std::unexpected(std::move(done).error());
    }
    return &node;
  }

  NodeOutcome child(const Json& json, const std::string& location, std::string_view name, Resource* resource,
                    std::size_t depth, bool registering) {
    return compile(json, pointer_child(location, name), resource, depth + 1, registering);
  }

  // The node at `location`, compiling it when no keyword reached it (a place inside an unknown
  // keyword, or a keyword the draft ignores there). It belongs to the resource of its nearest
  // compiled ancestor.
  NodeOutcome node_at(const std::string& location) {
    if (const auto found = doc_.nodes_by_location.find(location); found != doc_.nodes_by_location.end()) {
      return found->second;
    }
    // Climbs one pointer segment at a time: for "/properties/a/x-extra/b" it tries
    // "/properties/a/x-extra", then "/properties/a", stopping at the first compiled node; the root
    // "" is the last place tried.
    std::string_view ancestor = location;
    Resource* resource = nullptr;
    while (!ancestor.empty()) {
      ancestor = pointer_parent(ancestor);
      if (const auto found = doc_.nodes_by_location.find(std::string(ancestor));
          found != doc_.nodes_by_location.end()) {
        resource = found->second->resource;
        break;
      }
    }
    const Json* json = value_at(doc_.schema, location);
    if (json == nullptr || resource == nullptr) {
      return std::unexpected("nothing to compile at " + quoted_location(location));
    }
    // Depth restarts at 0 and registering is off, because the place lies outside the tree the main
    // walk compiled.
    return compile(*json, location, resource, 0, false);
  }

  // ---- Identifiers and anchors -----------------------------------------------------------

  std::expected<Resource*, std::string> identify(Node& node, const Json::object_t& object, Resource* resource) {
    // Returns the resource this node's keywords belong to: a new one when "$id" names one,
    // otherwise the one passed in.
    const Draft draft = doc_.draft;
    // In draft-07 a sibling "$ref" makes the "$id" ignored, along with the node's other keywords.
    const bool ref_hides_siblings = draft == Draft::draft7 && object.contains("$ref");
    if (const auto id = object.find("$id"); id != object.end() && !ref_hides_siblings) {
      if (!id->second.is_string()) return std::unexpected(shape_error("$id", "a string", node.location));
      auto entered = enter_resource(node, id->second.get_ref<const std::string&>(), resource);
      if (!entered) return std::unexpected(std::move(entered).error());
      resource = *entered;
    }
    // $anchor is read from 2019-09 on, $dynamicAnchor only in 2020-12, and $recursiveAnchor only
    // in 2019-09.
    if (draft != Draft::draft7) {
      if (auto done = register_anchor(object, "$anchor", node, *resource, false); !done) {
        return std::unexpected(std::move(done).error());
      }
    }
    if (draft == Draft::draft2020_12) {
      if (auto done = register_anchor(object, "$dynamicAnchor", node, *resource, true); !done) {
        return std::unexpected(std::move(done).error());
      }
    }
    if (draft == Draft::draft2019_09) {
      if (const auto anchor = object.find("$recursiveAnchor"); anchor != object.end()) {
        if (!anchor->second.is_boolean()) {
          return std::unexpected(shape_error("$recursiveAnchor", "a boolean", node.location));
        }
        // Counts only at a resource's root, such as the document root at "" or a node with its own
        // "$id"; a true value deeper inside is ignored.
        if (anchor->second.get<bool>() && resource->location == node.location) resource->recursive_anchor = true;
      }
    }
    return resource;
  }

  std::expected<Resource*, std::string> enter_resource(Node& node, const std::string& id, Resource* resource) {
    // In draft-07 an "$id" that is only a fragment names an anchor of the current resource.
    if (id.starts_with('#')) {
      // A bare "#" leaves the resource as it is; later drafts refuse any other fragment-only id.
      if (id.size() == 1) return resource;
      if (doc_.draft != Draft::draft7) {
        return std::unexpected(shape_error("$id", "a URI without a fragment", node.location));
      }
      if (auto done = add_anchor(*resource, id.substr(1), node.location, false); !done) {
        return std::unexpected(std::move(done).error());
      }
      return resource;
    }
    // A relative id resolves against the enclosing resource's URI, so nested ids build on each
    // other.
    auto absolute = resolve_uri(resource->uri, id);
    if (!absolute) return std::unexpected(std::move(absolute).error() + " at " + quoted_location(node.location));
    std::string uri = std::move(*absolute);
    std::string fragment;
    // In draft-07 an id may carry both parts, as in "item.json#part": the URI names the resource
    // and "part" becomes its anchor.
    if (const auto hash = uri.find('#'); hash != std::string::npos) {
      fragment = uri.substr(hash + 1);
      uri.resize(hash);
      if (doc_.draft != Draft::draft7) {
        return std::unexpected(shape_error("$id", "a URI without a fragment", node.location));
      }
    }
    Resource* entered = nullptr;
    if (const auto known = doc_.resources_by_uri.find(uri); known != doc_.resources_by_uri.end()) {
      // A URI belongs to one location only, so two subschemas with the same "$id" are an error.
      if (known->second->location != node.location) {
        return std::unexpected("duplicate schema identifier '" + uri + "' at " + quoted_location(node.location));
      }
      entered = known->second;
    } else {
      entered = &doc_.resources.emplace_back();
      entered->uri = uri;
      entered->location = node.location;
      doc_.resources_by_uri.emplace(uri, entered);
    }
    entered->root = &node;
    if (!fragment.empty()) {
      if (auto done = add_anchor(*entered, fragment, node.location, false); !done) {
        return std::unexpected(std::move(done).error());
      }
    }
    return entered;
  }

  Outcome register_anchor(const Json::object_t& object, std::string_view keyword, const Node& node,
                          Resource& resource, bool dynamic) {
    const auto anchor = object.find(std::string(keyword));
    if (anchor == object.end()) return {};
    // An empty anchor, or one that is not text, is refused.
    if (!anchor->second.is_string() || anchor->second.get_ref<const std::string&>().empty()) {
      return std::unexpected(shape_error(keyword, "a non-empty string", node.location));
    }
    return add_anchor(resource, anchor->second.get_ref<const std::string&>(), node.location, dynamic);
  }

  Outcome add_anchor(Resource& resource, const std::string& name, const std::string& location, bool dynamic) {
    // The same name twice is accepted only at the same location; a second place is a duplicate
    // error.
    const auto [entry, inserted] = resource.anchors.emplace(name, location);
    if (!inserted && entry->second != location) {
      return std::unexpected("duplicate anchor '" + name + "' at " + quoted_location(location));
    }
    if (dynamic) resource.dynamic_anchors.emplace(name, location);
    return {};
  }

  // ---- Keywords --------------------------------------------------------------------------

  // Where the keywords of one node are compiled: its location, its resource, its nesting
  // depth, and whether identifiers found below it are registered.
  struct Scope {
    // Refers to the node's own location string, which stays valid because the node lives in the
    // deque.
    const std::string& location;
    Resource* resource;
    std::size_t depth;
    bool registering;
  };

  NodeOutcome sub(const Scope& scope, const Json& json, std::string_view keyword) {
    return compile(json, pointer_child(scope.location, keyword), scope.resource, scope.depth + 1, scope.registering);
  }

  // The member `name` of the keyword `keyword`, as in "properties"/name or "allOf"/0.
  template <class Key>
  NodeOutcome sub_member(const Scope& scope, const Json& json, std::string_view keyword, const Key& name) {
    return compile(json, pointer_child(pointer_child(scope.location, keyword), name), scope.resource,
                   scope.depth + 1, scope.registering);
  }

  // Keywords are appended in the order they are evaluated: references, then value checks, then
  // array, object and applicator keywords. unevaluatedItems and unevaluatedProperties come last,
  // since they need what the others evaluated.
  Outcome compile_keywords(Node& node, const Json::object_t& object, Resource* resource, std::size_t depth,
                           bool registering) {
    const Draft draft = doc_.draft;
    const Member member{object};
    const Scope scope{node.location, resource, depth, registering};

    if (const Json* ref = member("$ref")) {
      if (auto done = add_reference(node, *ref, "$ref", ReferenceKind::ref, resource); !done) return done;
      // In draft-07 a "$ref" makes its siblings ignored; its definitions are still compiled so
      // that the identifiers inside them are known.
      if (draft == Draft::draft7) return compile_definitions(scope, member, "definitions");
    }
    if (draft == Draft::draft2020_12) {
      if (const Json* ref = member("$dynamicRef")) {
        if (auto done = add_reference(node, *ref, "$dynamicRef", ReferenceKind::dynamic_ref, resource); !done) {
          return done;
        }
      }
    }
    if (draft == Draft::draft2019_09) {
      if (const Json* ref = member("$recursiveRef")) {
        // 2019-09 allows only "#" here, meaning the root of the current resource.
        if (!ref->is_string() || ref->get_ref<const std::string&>() != "#") {
          return std::unexpected(shape_error("$recursiveRef", "\"#\"", node.location));
        }
        if (auto done = add_reference(node, *ref, "$recursiveRef", ReferenceKind::recursive_ref, resource); !done) {
          return done;
        }
      }
    }
    if (auto done = compile_scalar_keywords(node, member); !done) return done;
    if (auto done = compile_array_keywords(node, member, scope); !done) return done;
    if (auto done = compile_object_keywords(node, member, scope); !done) return done;
    if (auto done = compile_applicators(node, member, scope); !done) return done;
    if (auto done = compile_definitions(scope, member, draft == Draft::draft7 ? "definitions" : "$defs"); !done) {
      return done;
    }
    if (draft != Draft::draft7) {
      // Neither unevaluated keyword is read in draft-07.
      if (const Json* items = member("unevaluatedItems")) {
        auto schema = sub(scope, *items, "unevaluatedItems");
        if (!schema) return std::unexpected(std::move(schema).error());
        node.keywords.emplace_back(UnevaluatedItemsKeyword{*schema});
        node.reads_annotations = true;
      }
      if (const Json* properties = member("unevaluatedProperties")) {
        auto schema = sub(scope, *properties, "unevaluatedProperties");
        if (!schema) return std::unexpected(std::move(schema).error());
        node.keywords.emplace_back(UnevaluatedPropertiesKeyword{*schema});
        node.reads_annotations = true;
      }
    }
    return {};
  }

  // Looks up keywords of one schema object.
  struct Member {
    const Json::object_t& object;
    const Json* operator()(std::string_view name) const {
      const auto found = object.find(std::string(name));
      return found == object.end() ? nullptr : &found->second;
    }
  };

  // The keyword goes in now with no target, and resolve_pending fills it in. The resource passed
  // is the one after identify, so a "$id" on the same node is the base of that node's own
  // reference.
  Outcome add_reference(Node& node, const Json& value, std::string_view keyword, ReferenceKind kind,
                        const Resource* resource) {
    if (!value.is_string()) return std::unexpected(shape_error(keyword, "a string", node.location));
    switch (kind) {
      case ReferenceKind::ref:
        node.keywords.emplace_back(RefKeyword{});
        break;
      case ReferenceKind::dynamic_ref:
        node.keywords.emplace_back(DynamicRefKeyword{});
        break;
      case ReferenceKind::recursive_ref:
        node.keywords.emplace_back(RecursiveRefKeyword{});
        break;
    }
    pending_.push_back(PendingReference{&node, node.keywords.size() - 1, kind, value.get_ref<const std::string&>(),
                                        resource, pointer_child(node.location, keyword)});
    return {};
  }

  Outcome compile_scalar_keywords(Node& node, const Member& member) {
    const std::string& location = node.location;
    if (const Json* type = member("type")) {
      auto mask = type_mask(*type, location);
      if (!mask) return std::unexpected(std::move(mask).error());
      node.keywords.emplace_back(TypeKeyword{*mask, type});
    }
    if (const Json* values = member("enum")) {
      if (!values->is_array()) return std::unexpected(shape_error("enum", "an array", location));
      node.keywords.emplace_back(EnumKeyword{values});
    }
    if (const Json* value = member("const")) node.keywords.emplace_back(ConstKeyword{value});
    if (const Json* divisor = member("multipleOf")) {
      // Zero or a negative divisor is refused.
      if (!divisor->is_number() || !(divisor->get<double>() > 0.0)) {
        return std::unexpected(shape_error("multipleOf", "a number greater than 0", location));
      }
      node.keywords.emplace_back(MultipleOfKeyword{divisor});
    }
    constexpr std::array<std::pair<std::string_view, Bound>, 4> kBounds{{
        {"maximum", Bound::maximum},
        {"exclusiveMaximum", Bound::exclusive_maximum},
        {"minimum", Bound::minimum},
        {"exclusiveMinimum", Bound::exclusive_minimum},
    }};
    // Each bound present becomes its own keyword, in the order of kBounds.
    for (const auto& [name, bound] : kBounds) {
      if (const Json* limit = member(name)) {
        if (!limit->is_number()) return std::unexpected(shape_error(name, "a number", location));
        node.keywords.emplace_back(BoundKeyword{bound, limit});
      }
    }
    if (auto done = add_count(node, member("maxLength"), "maxLength", Count::max_length); !done) return done;
    if (auto done = add_count(node, member("minLength"), "minLength", Count::min_length); !done) return done;
    if (const Json* pattern = member("pattern")) {
      if (!pattern->is_string()) return std::unexpected(shape_error("pattern", "a string", location));
      auto regex = compile_pattern(pattern->get_ref<const std::string&>(), location);
      if (!regex) return std::unexpected(std::move(regex).error());
      // The keyword keeps the pattern text for messages alongside the shared compiled program.
      node.keywords.emplace_back(PatternKeyword{*regex, &pattern->get_ref<const std::string&>()});
    }
    return {};
  }

  Outcome compile_array_keywords(Node& node, const Member& member, const Scope& scope) {
    const Draft draft = doc_.draft;
    const std::string& location = node.location;
    const Json* items = member("items");
    // Before 2020-12 a list under "items" holds the schemas of the first items.
    const bool tuple_items = draft != Draft::draft2020_12 && items != nullptr && items->is_array();
    std::size_t prefix = 0;
    if (draft == Draft::draft2020_12) {
      if (const Json* prefix_items = member("prefixItems")) {
        auto schemas = schema_list(scope, *prefix_items, "prefixItems");
        if (!schemas) return std::unexpected(std::move(schemas).error());
        prefix = schemas->size();
        node.keywords.emplace_back(PrefixItemsKeyword{"prefixItems", std::move(*schemas)});
      }
    } else if (tuple_items) {
      // allow_empty lets an empty list stand here; it then covers no items and prefix stays 0.
      auto schemas = schema_list(scope, *items, "items", true);
      if (!schemas) return std::unexpected(std::move(schemas).error());
      prefix = schemas->size();
      node.keywords.emplace_back(PrefixItemsKeyword{"items", std::move(*schemas)});
    }
    // In 2019-09, items [A, B] with additionalItems C gives prefix schemas A and B plus C from
    // item 2 on. In 2020-12, prefixItems [A, B] with items C does the same, and additionalItems is
    // ignored. A list under items in 2020-12 fails, since a list is not a schema.
    if (items != nullptr && !tuple_items) {
      auto schema = sub(scope, *items, "items");
      if (!schema) return std::unexpected(std::move(schema).error());
      node.keywords.emplace_back(ItemsKeyword{"items", prefix, *schema});
    }
    if (const Json* additional = member("additionalItems"); additional != nullptr && tuple_items) {
      auto schema = sub(scope, *additional, "additionalItems");
      if (!schema) return std::unexpected(std::move(schema).error());
      node.keywords.emplace_back(ItemsKeyword{"additionalItems", prefix, *schema});
    }
    if (auto done = add_count(node, member("maxItems"), "maxItems", Count::max_items); !done) return done;
    if (auto done = add_count(node, member("minItems"), "minItems", Count::min_items); !done) return done;
    if (const Json* unique = member("uniqueItems")) {
      if (!unique->is_boolean()) return std::unexpected(shape_error("uniqueItems", "a boolean", location));
      // A false value adds no keyword, as it checks nothing.
      if (unique->get<bool>()) node.keywords.emplace_back(UniqueItemsKeyword{});
    }
    if (const Json* contains = member("contains")) {
      auto schema = sub(scope, *contains, "contains");
      if (!schema) return std::unexpected(std::move(schema).error());
      // min starts at 1, so a plain "contains" needs one match; minContains and maxContains are
      // read only after draft-07.
      ContainsKeyword keyword{*schema, 1, std::nullopt, draft == Draft::draft2020_12};
      if (draft != Draft::draft7) {
        if (const Json* min = member("minContains")) {
          auto count = non_negative_integer(*min, "minContains", location);
          if (!count) return std::unexpected(std::move(count).error());
          keyword.min = *count;
        }
        if (const Json* max = member("maxContains")) {
          auto count = non_negative_integer(*max, "maxContains", location);
          if (!count) return std::unexpected(std::move(count).error());
          keyword.max = *count;
        }
      }
      node.keywords.emplace_back(std::move(keyword));
    }
    return {};
  }

  Outcome compile_object_keywords(Node& node, const Member& member, const Scope& scope) {
    const std::string& location = node.location;
    if (const Json* required = member("required")) {
      if (!required->is_array()) return std::unexpected(shape_error("required", "an array", location));
      // Members that are not texts name no property and are passed over.
      RequiredKeyword keyword;
      for (const auto& name : required->get_ref<const Json::array_t&>()) {
        if (name.is_string()) keyword.names.push_back(&name.get_ref<const std::string&>());
      }
      node.keywords.emplace_back(std::move(keyword));
    }
    // Gathers the names and patterns of its sibling keywords so that additionalProperties knows
    // which properties they cover; it is added only when additionalProperties is present.
    AdditionalPropertiesKeyword additional;
    if (const Json* properties = member("properties")) {
      auto named = named_schemas(scope, *properties, "properties");
      if (!named) return std::unexpected(std::move(named).error());
      for (const auto& entry : *named) additional.known.push_back(entry.name);
      node.keywords.emplace_back(PropertiesKeyword{std::move(*named)});
    }
    if (const Json* patterns = member("patternProperties")) {
      if (!patterns->is_object()) return std::unexpected(shape_error("patternProperties", "an object", location));
      PatternPropertiesKeyword keyword;
      // Patterns are the object's keys; a pattern text already compiled anywhere in the schema
      // reuses its program.
      for (const auto& [pattern, json] : patterns->get_ref<const Json::object_t&>()) {
        auto regex = compile_pattern(pattern, pointer_child(location, "patternProperties"));
        if (!regex) return std::unexpected(std::move(regex).error());
        auto schema = sub_member(scope, json, "patternProperties", std::string_view(pattern));
        if (!schema) return std::unexpected(std::move(schema).error());
        keyword.patterns.push_back(PatternSchema{*regex, *schema});
        additional.patterns.push_back(*regex);
      }
      node.keywords.emplace_back(std::move(keyword));
    }
    if (const Json* json = member("additionalProperties")) {
      auto schema = sub(scope, *json, "additionalProperties");
      if (!schema) return std::unexpected(std::move(schema).error());
      additional.schema = *schema;
      node.keywords.emplace_back(std::move(additional));
    }
    if (auto done = add_count(node, member("maxProperties"), "maxProperties", Count::max_properties); !done) {
      return done;
    }
    if (auto done = add_count(node, member("minProperties"), "minProperties", Count::min_properties); !done) {
      return done;
    }
    if (doc_.draft == Draft::draft7) {
      if (const Json* dependencies = member("dependencies")) {
        if (auto done = compile_dependencies(node, *dependencies, scope); !done) return done;
      }
    } else {
      if (const Json* required = member("dependentRequired")) {
        auto dependencies = dependent_required(*required, "dependentRequired", location);
        if (!dependencies) return std::unexpected(std::move(dependencies).error());
        node.keywords.emplace_back(DependentRequiredKeyword{"dependentRequired", std::move(*dependencies)});
      }
      if (const Json* schemas = member("dependentSchemas")) {
        auto named = named_schemas(scope, *schemas, "dependentSchemas");
        if (!named) return std::unexpected(std::move(named).error());
        node.keywords.emplace_back(DependentSchemasKeyword{"dependentSchemas", std::move(*named)});
      }
    }
    if (const Json* names = member("propertyNames")) {
      auto schema = sub(scope, *names, "propertyNames");
      if (!schema) return std::unexpected(std::move(schema).error());
      node.keywords.emplace_back(PropertyNamesKeyword{*schema});
    }
    return {};
  }

  // draft-07 "dependencies": a list of names works as "dependentRequired", a schema as
  // "dependentSchemas"; both keep the keyword's name for messages.
  Outcome compile_dependencies(Node& node, const Json& dependencies, const Scope& scope) {
    if (!dependencies.is_object()) return std::unexpected(shape_error("dependencies", "an object", node.location));
    DependentRequiredKeyword required{"dependencies", {}};
    DependentSchemasKeyword schemas{"dependencies", {}};
    // {"a": ["b"], "c": {...}} splits into a required entry for "a" and a schema entry for "c";
    // each keyword is added only when it has entries.
    for (const auto& [name, value] : dependencies.get_ref<const Json::object_t&>()) {
      if (value.is_array()) {
        auto names = string_list(value, "dependencies", node.location);
        if (!names) return std::unexpected(std::move(names).error());
        required.dependencies.emplace_back(&name, std::move(*names));
        continue;
      }
      auto schema = sub_member(scope, value, "dependencies", std::string_view(name));
      if (!schema) return std::unexpected(std::move(schema).error());
      schemas.dependencies.push_back(NamedSchema{&name, *schema});
    }
    if (!required.dependencies.empty()) node.keywords.emplace_back(std::move(required));
    if (!schemas.dependencies.empty()) node.keywords.emplace_back(std::move(schemas));
    return {};
  }

  Outcome compile_applicators(Node& node, const Member& member, const Scope& scope) {
    constexpr std::array<std::pair<std::string_view, Combinator>, 3> kCombinators{{
        {"allOf", Combinator::all_of},
        {"anyOf", Combinator::any_of},
        {"oneOf", Combinator::one_of},
    }};
    for (const auto& [name, combinator] : kCombinators) {
      if (const Json* list = member(name)) {
        auto schemas = schema_list(scope, *list, name);
        if (!schemas) return std::unexpected(std::move(schemas).error());
        node.keywords.emplace_back(CombinatorKeyword{combinator, std::move(*schemas), list});
      }
    }
    if (const Json* negated = member("not")) {
      auto schema = sub(scope, *negated, "not");
      if (!schema) return std::unexpected(std::move(schema).error());
      node.keywords.emplace_back(NotKeyword{*schema});
    }
    // then and else are compiled even without if, but only an if adds the keyword.
    IfKeyword conditional;
    const std::array<std::pair<std::string_view, const Node**>, 3> parts{{
        {"if", &conditional.condition},
        {"then", &conditional.then_schema},
        {"else", &conditional.else_schema},
    }};
    for (const auto& [name, slot] : parts) {
      if (const Json* json = member(name)) {
        auto schema = sub(scope, *json, name);
        if (!schema) return std::unexpected(std::move(schema).error());
        *slot = *schema;
      }
    }
    if (conditional.condition != nullptr) node.keywords.emplace_back(conditional);
    return {};
  }

  // "$defs" (or draft-07's "definitions"): compiled so that their identifiers are known and
  // their keywords checked, whether or not a reference uses them.
  Outcome compile_definitions(const Scope& scope, const Member& member, std::string_view keyword) {
    const Json* definitions = member(keyword);
    if (definitions == nullptr) return {};
    if (!definitions->is_object()) return std::unexpected(shape_error(keyword, "an object", scope.location));
    for (const auto& [name, json] : definitions->get_ref<const Json::object_t&>()) {
      auto schema = sub_member(scope, json, keyword, std::string_view(name));
      if (!schema) return std::unexpected(std::move(schema).error());
    }
    return {};
  }

  // ---- Keyword values --------------------------------------------------------------------

  Outcome add_count(Node& node, const Json* value, std::string_view keyword, Count count) {
    if (value == nullptr) return {};
    auto limit = non_negative_integer(*value, keyword, node.location);
    if (!limit) return std::unexpected(std::move(limit).error());
    node.keywords.emplace_back(CountKeyword{count, *limit});
    return {};
  }

  // Identical patterns share one compiled program. Each distinct pattern adds its cost to the
  // schema's total, which may not exceed kSchemaPatternBudget.
  std::expected<const RE2*, std::string> compile_pattern(const std::string& pattern, const std::string& location) {
    // A known pattern returns before any cost is counted, so each distinct text costs once.
    if (const auto known = patterns_by_text_.find(pattern); known != patterns_by_text_.end()) return known->second;
    auto regex = compile_ecma_pattern(pattern);
    if (!regex) return std::unexpected(pattern_error(pattern, location, regex.error()));
    // The cost is added before the check, and a pattern that breaks the budget is not stored.
    pattern_cost_ += (*regex)->ProgramSize();
    if (pattern_cost_ > kSchemaPatternBudget) {
      return std::unexpected(pattern_error(pattern, location,
                                           "the schema's patterns exceed their budget of " +
                                               std::to_string(kSchemaPatternBudget) + " program instructions"));
    }
    const RE2* compiled = doc_.patterns.emplace_back(std::move(*regex)).get();
    patterns_by_text_.emplace(pattern, compiled);
    return compiled;
  }

  static std::string pattern_error(const std::string& pattern, const std::string& location, const std::string& reason) {
    return "invalid pattern " + json::dump(Json(pattern)) + " at " + quoted_location(location) + ": " + reason;
  }

  std::expected<std::vector<const Node*>, std::string> schema_list(const Scope& scope, const Json& list,
                                                                   std::string_view keyword,
                                                                   bool allow_empty = false) {
    // Only the list form of items may be empty; allOf, anyOf, oneOf and prefixItems need at least
    // one schema.
    if (!list.is_array() || (list.empty() && !allow_empty)) {
      return std::unexpected(shape_error(keyword, "a non-empty array of schemas", scope.location));
    }
    std::vector<const Node*> schemas;
    schemas.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Members are located by index, as in "/allOf/0".
      auto schema = sub_member(scope, list[i], keyword, i);
      if (!schema) return std::unexpected(std::move(schema).error());
      schemas.push_back(*schema);
    }
    return schemas;
  }

  // An object of schemas by name ("properties", "dependentSchemas"), in the byte order of the
  // names.
  std::expected<std::vector<NamedSchema>, std::string> named_schemas(const Scope& scope, const Json& object,
                                                                     std::string_view keyword) {
    if (!object.is_object()) return std::unexpected(shape_error(keyword, "an object", scope.location));
    std::vector<NamedSchema> named;
    named.reserve(object.size());
    for (const auto& [name, json] : object.get_ref<const Json::object_t&>()) {
      auto schema = sub_member(scope, json, keyword, std::string_view(name));
      if (!schema) return std::unexpected(std::move(schema).error());
      named.push_back(NamedSchema{&name, *schema});
    }
    return named;
  }

  // ---- References ------------------------------------------------------------------------

  // The root's "properties" entries, which callers may validate against on their own
  // (Validator::property), are compiled even where the root's keywords ignore them.
  Outcome compile_root_properties() {
    if (!doc_.schema.is_object()) return {};
    const auto properties = doc_.schema.find("properties");
    if (properties == doc_.schema.end() || !properties->is_object()) return {};
    for (const auto& [name, json] : properties->get_ref<const Json::object_t&>()) {
      (void)json;
      // node_at returns the nodes already compiled and compiles the rest, such as draft-07 root
      // properties beside a "$ref", under the root's resource.
      auto node = node_at(pointer_child(pointer_child("", "properties"), name));
      if (!node) return std::unexpected(std::move(node).error());
    }
    return {};
  }

  // Resolves every reference to its node. Compiling a target that no keyword reached may add
  // references of its own, which are resolved in turn.
  Outcome resolve_pending() {
    // The bound is read again on each pass because node_at can append new references while the
    // loop runs.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      // A copy, since such appends may reallocate pending_ and move the entry.
      const PendingReference pending = pending_[i];
      auto target = resolve_reference(doc_, *pending.base, pending.reference, pending.written_at);
      if (!target) return std::unexpected(std::move(target).error());
      // The target may lie where no keyword compiled anything, such as inside an unknown keyword;
      // node_at compiles it then.
      auto node = node_at(target->location);
      if (!node) return std::unexpected(std::move(node).error());
      // The slot index stays valid, since all of this node's keywords were added before resolving
      // started.
      Keyword& keyword = pending.node->keywords[pending.keyword];
      switch (pending.kind) {
        case ReferenceKind::ref:
          std::get<RefKeyword>(keyword).target = *node;
          break;
        case ReferenceKind::dynamic_ref: {
          auto& dynamic = std::get<DynamicRefKeyword>(keyword);
          dynamic.target = *node;
          // Only a reference that lands on a "$dynamicAnchor" looks along the dynamic scope.
          dynamic.dynamic = target->dynamic_anchor;
          dynamic.anchor = target->anchor;
          break;
        }
        case ReferenceKind::recursive_ref: {
          auto& recursive = std::get<RecursiveRefKeyword>(keyword);
          recursive.target = *node;
          // Dynamic only when the reference lands exactly on the root of a resource marked
          // "$recursiveAnchor": true.
          recursive.dynamic = target->resource->recursive_anchor && target->resource->root == *node;
          break;
        }
      }
    }
    return {};
  }

  void link_dynamic_anchors() {
    for (auto& resource : doc_.resources) {
      for (const auto& [name, location] : resource.dynamic_anchors) {
        // Each dynamic anchor was recorded with the location of a node already compiled, so every
        // lookup finds one.
        resource.dynamic_anchor_nodes.emplace(name, doc_.nodes_by_location.at(location));
      }
    }
  }

  Outcome refuse_cycles() {
    if (const auto cycle = find_reference_cycle(doc_)) {
      return std::unexpected("references at " + quoted_location(*cycle) +
                             " form a cycle that never reaches a deeper part of the value");
    }
    return {};
  }

  Document& doc_;
  std::vector<PendingReference> pending_;
  // The patterns compiled so far, by their text, and the sum of their costs.
  std::unordered_map<std::string, const RE2*> patterns_by_text_;
  // Summed ProgramSize of every distinct pattern compiled so far.
  int pattern_cost_ = 0;
};

}  // namespace

// Nodes point into the document's own copy of the schema, so the caller's value may change or go
// away after this returns.
std::expected<std::shared_ptr<const Document>, std::string> compile_document(const Json& schema, Draft default_draft) {
  auto document = std::make_shared<Document>();
  document->schema = schema;
  document->draft = default_draft;
  if (document->schema.is_object()) {
    // Only a root object's "$schema" selects the draft; a boolean root keeps default_draft.
    if (const auto dialect = document->schema.find("$schema"); dialect != document->schema.end()) {
      if (!dialect->is_string()) return std::unexpected(shape_error("$schema", "a string", ""));
      const auto draft = draft_named(dialect->get_ref<const std::string&>());
      if (!draft) return std::unexpected("unsupported \"$schema\" '" + dialect->get<std::string>() + "'");
      document->draft = *draft;
    }
  }
  SchemaCompiler compiler(*document);
  if (auto done = compiler.run(); !done) return std::unexpected(std::move(done).error());
  return document;
}

}  // namespace agent_proto::schema::detail
