/*
 * Checks a JSON instance against a compiled schema tree and collects located validation errors.
 * Evaluator::node walks a node's keywords, and std::visit sends each one to the matching check
 * overload. Applicators push a PathStep and call node again on members and items, so every error
 * carries a pointer to where it occurred. Evaluated records track which members and items keywords
 * have covered, for the unevaluated keywords to use. Branches whose own errors must not reach the
 * caller (anyOf, oneOf, not, if, contains, propertyNames) run through quietly_valid.
 * evaluate_schema sets an evaluation budget from the size of the instance and starts the walk at
 * the root.
 */
#include "keyword_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/schema/validator.hpp"
#include "ecma_pattern.hpp"
#include "reference_resolver.hpp"
#include "value_compare.hpp"
#include "violation.hpp"

namespace agent_proto::schema::detail {
namespace {

// The members and items of one instance that keywords at its location evaluated, by position.
// Empty vectors mean none.
struct Evaluated {
  // One flag per member, in the instance object's iteration order; it stays empty until the first
  // mark, which sizes it to the member count.
  std::vector<bool> properties;
  std::vector<bool> items;

  // `count` must be the same every time for one instance, and `index` must be below it, since only
  // the first call sizes the vector.
  void mark_property(std::size_t index, std::size_t count) {
    if (properties.empty()) properties.assign(count, false);
    properties[index] = true;
  }
  void mark_item(std::size_t index, std::size_t count) {
    if (items.empty()) items.assign(count, false);
    items[index] = true;
  }
  // An empty vector means nothing was marked, so this is false for every index without touching
  // the vector.
  bool has_property(std::size_t index) const { return !properties.empty() && properties[index]; }
  bool has_item(std::size_t index) const { return !items.empty() && items[index]; }
  // Adds the other record's marks to this one; both must describe the same instance, so non-empty
  // vectors have equal sizes.
  void merge(const Evaluated& other) {
    merge_bits(properties, other.properties);
    merge_bits(items, other.items);
  }

 private:
  // An empty `into` is replaced by a copy of `from`; otherwise the marks are ORed in, so a mark is
  // never cleared.
  static void merge_bits(std::vector<bool>& into, const std::vector<bool>& from) {
    if (from.empty()) return;
    if (into.empty()) {
      into = from;
      return;
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (from[i]) into[i] = true;
    }
  }
};

// One step of the instance location: a member name or an item index.
struct PathStep {
  // Views a member name owned by the instance, so a step must not outlive the instance being
  // evaluated.
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

// Maps the JSON type to the kType bits that TypeKeyword masks are built from.
std::uint8_t type_bits(const Json& instance) {
  switch (instance.type()) {
    case Json::value_t::null:
      return kTypeNull;
    case Json::value_t::boolean:
      return kTypeBoolean;
    case Json::value_t::object:
      return kTypeObject;
    case Json::value_t::array:
      return kTypeArray;
    case Json::value_t::string:
      return kTypeString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // A number always carries kTypeNumber and adds kTypeInteger when is_integral accepts it, so
      // a mask of "integer" alone matches only those numbers.
      return static_cast<std::uint8_t>(kTypeNumber | (is_integral(instance) ? kTypeInteger : 0));
    // These kinds give 0, which no type mask can match.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return 0;
}

// Finds equal items in about n log n time by grouping items with equal hashes; values_equal makes
// the final decision, so this relies on equal values always getting equal hashes.
bool has_non_unique_items(const Json::array_t& items) {
  if (items.size() < 2) return false;
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) hashed.emplace_back(value_hash(items[i]), i);
  // After sorting, equal hashes sit next to each other, so the inner loop compares only within one
  // run of equal hashes. For [1, "a", 1], the two 1s fall into one run and values_equal matches
  // them.
  std::sort(hashed.begin(), hashed.end());
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    for (std::size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
      if (values_equal(items[hashed[i].second], items[hashed[j].second])) return true;
    }
  }
  return false;
}

// A schema that is just `false`; the extra-member and extra-item helpers report these with a "not
// allowed" message instead of running them.
bool is_false_schema(const Node& node) { return node.boolean.has_value() && !*node.boolean; }

// The number of values `instance` holds, itself included, counted without recursion.
std::size_t value_count(const Json& instance) {
  std::size_t count = 0;
  // Uses an explicit stack, so a deeply nested instance cannot overflow the call stack. Iterating
  // an object yields its values, not its keys. Example: {"a":[1,2]} counts the object, the array
  // and both numbers, giving 4.
  std::vector<const Json*> pending{&instance};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    ++count;
    if (value->is_array() || value->is_object()) {
      for (const auto& member : *value) pending.push_back(&member);
    }
  }
  return count;
}

// Holds the state of one validation run: the error sink, the budget, the instance path and the
// scope of dynamic resources.
class Evaluator {
 public:
  // A null `errors` makes the whole run quiet. all_errors_ keeps the caller's sink even while
  // errors_ is switched off for a quiet branch.
  Evaluator(std::vector<ValidationError>* errors, std::size_t budget)
      : errors_(errors), all_errors_(errors), budget_(budget) {}

  // `annotations` receives the caller's evaluated marks and may be null when nobody reads them. A
  // boolean schema is settled before the budget check, so `true` and `false` never use the budget.
  bool node(const Node& node, const Json& instance, Evaluated* annotations) {
    if (node.boolean) {
      if (*node.boolean) return true;
      report(instance, false_schema_violation(instance));
      return false;
    }
    // Once the budget is spent every evaluation fails; the violation is recorded once, also
    // when the budget runs out inside a branch that is evaluated quietly.
    if (exhausted_) return false;
    // Each non-boolean node visit costs one unit of the budget, and the check comes before the
    // depth check, so deep recursion also uses the budget.
    if (++evaluations_ > budget_) {
      exhausted_ = true;
      if (all_errors_ != nullptr) all_errors_->push_back(error_at(instance, budget_violation(budget_)));
      return false;
    }
    // Checked before depth_ is incremented, so at most kMaxEvaluationDepth node frames are nested.
    if (depth_ >= kMaxEvaluationDepth) {
      report(instance, depth_violation());
      return false;
    }
    ++depth_;
    // A resource is pushed only when it differs from the innermost one, so staying inside one
    // resource does not grow scope_. The front of scope_ is always the outermost resource.
    const bool enters_resource = scope_.empty() || scope_.back() != node.resource;
    if (enters_resource) scope_.push_back(node.resource);
    Evaluated local;
    // A node that reads annotations collects its keywords' marks in a fresh record. Other nodes
    // write straight into the caller's record, which may be null.
    Evaluated* own = node.reads_annotations ? &local : annotations;
    bool valid = true;
    for (const auto& keyword : node.keywords) {
      const bool passed = std::visit([&](const auto& k) { return check(k, instance, own); }, keyword);
      if (!passed) {
        valid = false;
        // In quiet mode one failure settles the result, so the remaining keywords are skipped.
        // When collecting, every keyword runs so that all errors are reported.
        if (errors_ == nullptr) break;
      }
    }
    // Marks from a node that failed are dropped, so an invalid subschema never makes members or
    // items count as evaluated.
    if (node.reads_annotations && annotations != nullptr && valid) annotations->merge(local);
    if (enters_resource) scope_.pop_back();
    --depth_;
    return valid;
  }

 private:
  // ---- Assertions ------------------------------------------------------------------------

  bool check(const TypeKeyword& k, const Json& instance, Evaluated*) {
    if ((type_bits(instance) & k.mask) != 0) return true;
    return fail(instance, type_violation(instance, *k.value));
  }

  bool check(const EnumKeyword& k, const Json& instance, Evaluated*) {
    for (const auto& value : *k.values) {
      if (values_equal(value, instance)) return true;
    }
    return fail(instance, enum_violation(instance, *k.values));
  }

  bool check(const ConstKeyword& k, const Json& instance, Evaluated*) {
    if (values_equal(*k.value, instance)) return true;
    return fail(instance, const_violation(instance, *k.value));
  }

  bool check(const MultipleOfKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_number() || is_multiple_of(instance, *k.divisor)) return true;
    return fail(instance, multiple_of_violation(instance, *k.divisor));
  }

  bool check(const BoundKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_number()) return true;
    // When the result is unordered, maximum and minimum pass and the exclusive bounds fail,
    // following the comparisons below.
    const auto order = compare_numbers(instance, *k.limit);
    bool passed = true;
    switch (k.bound) {
      case Bound::maximum:
        passed = order != std::partial_ordering::greater;
        break;
      case Bound::exclusive_maximum:
        passed = order == std::partial_ordering::less;
        break;
      case Bound::minimum:
        passed = order != std::partial_ordering::less;
        break;
      case Bound::exclusive_minimum:
        passed = order == std::partial_ordering::greater;
        break;
    }
    return passed || fail(instance, bound_violation(instance, k.bound, *k.limit));
  }

  bool check(const CountKeyword& k, const Json& instance, Evaluated*) {
    std::uint64_t size = 0;
    bool is_max = false;
    switch (k.count) {
      case Count::max_length:
      case Count::min_length:
        if (!instance.is_string()) return true;
        // Length is counted in code points, not bytes: "é" is two UTF-8 bytes but has length 1.
        size = code_point_count(instance.get_ref<const std::string&>());
        is_max = k.count == Count::max_length;
        break;
      case Count::max_items:
      case Count::min_items:
        if (!instance.is_array()) return true;
        size = instance.size();
        is_max = k.count == Count::max_items;
        break;
      case Count::max_properties:
      case Count::min_properties:
        if (!instance.is_object()) return true;
        size = instance.size();
        is_max = k.count == Count::max_properties;
        break;
    }
    // Both limits are inclusive: maxItems 2 accepts 2 items, and minLength 3 rejects "ab".
    const bool passed = is_max ? size <= k.limit : size >= k.limit;
    return passed || fail(instance, count_violation(instance, k.count, k.limit));
  }

  bool check(const PatternKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_string() || pattern_finds(*k.regex, instance.get_ref<const std::string&>())) return true;
    return fail(instance, pattern_violation(instance, *k.source));
  }

  bool check(const UniqueItemsKeyword&, const Json& instance, Evaluated*) {
    if (!instance.is_array() || !has_non_unique_items(instance.get_ref<const Json::array_t&>())) return true;
    return fail(instance, unique_items_violation(instance));
  }

  bool check(const RequiredKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_object()) return true;
    bool valid = true;
    // When collecting, each missing name gets its own error.
    for (const std::string* name : k.names) {
      if (instance.contains(*name)) continue;
      valid = false;
      report(instance, required_violation(*name));
      if (errors_ == nullptr) break;
    }
    return valid;
  }

  bool check(const DependentRequiredKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_object()) return true;
    bool valid = true;
    // Each present trigger name requires its whole list; a missing trigger skips that dependency
    // entirely.
    for (const auto& [present, names] : k.dependencies) {
      if (!instance.contains(*present)) continue;
      for (const std::string* name : names) {
        if (instance.contains(*name)) continue;
        valid = false;
        report(instance, dependent_required_violation(k.keyword, *present, *name));
        if (errors_ == nullptr) return false;
      }
    }
    return valid;
  }

  // ---- Applicators on members ------------------------------------------------------------

  bool check(const PropertiesKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_object()) return true;
    const auto& members = instance.get_ref<const Json::object_t&>();
    bool valid = true;
    // Both lists are sorted by the same byte order: one pass matches them, each member's property
    // found by a binary search of the properties after the last one matched, so a small instance
    // of a schema with many properties costs what the instance holds.
    auto property = k.properties.begin();
    std::size_t index = 0;
    for (auto member = members.begin(); member != members.end() && property != k.properties.end();
         ++member, ++index) {
      property = std::lower_bound(property, k.properties.end(), member->first,
                                  [](const NamedSchema& named, const std::string& name) { return *named.name < name; });
      // A member with no declared property is left unmarked, so additionalProperties or
      // unevaluatedProperties can still cover it.
      if (property == k.properties.end() || *property->name != member->first) continue;
      if (!member_valid(*property->schema, member->first, member->second)) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      // The member is marked even when its value failed, because the keyword did evaluate it.
      // `index` is its position in the object's order, which the unevaluated keywords read back
      // the same way.
      if (own != nullptr) own->mark_property(index, members.size());
    }
    return valid;
  }

  bool check(const PatternPropertiesKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_object()) return true;
    const auto& members = instance.get_ref<const Json::object_t&>();
    bool valid = true;
    std::size_t index = 0;
    for (auto member = members.begin(); member != members.end(); ++member, ++index) {
      // A member is checked against every pattern it matches, so one member can be validated by
      // several schemas. Marking the same index again has no further effect.
      for (const auto& pattern : k.patterns) {
        if (!pattern_finds(*pattern.regex, member->first)) continue;
        if (!member_valid(*pattern.schema, member->first, member->second)) {
          valid = false;
          if (errors_ == nullptr) return false;
        }
        if (own != nullptr) own->mark_property(index, members.size());
      }
    }
    return valid;
  }

  bool check(const AdditionalPropertiesKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_object()) return true;
    const auto& members = instance.get_ref<const Json::object_t&>();
    bool valid = true;
    // k.known is sorted in the same order as the members, so this cursor only moves forward.
    // Example: with known {"a","c"} and members a, b, c, only b is extra, unless a pattern matches
    // it.
    auto known = k.known.begin();
    std::size_t index = 0;
    for (auto member = members.begin(); member != members.end(); ++member, ++index) {
      while (known != k.known.end() && **known < member->first) ++known;
      if (known != k.known.end() && **known == member->first) continue;
      const bool patterned = std::any_of(k.patterns.begin(), k.patterns.end(),
                                         [&](const RE2* regex) { return pattern_finds(*regex, member->first); });
      if (patterned) continue;
      // The keyword name goes into the "not allowed" message when the schema is false.
      if (!extra_member_valid(*k.schema, "additionalProperties", member->first, member->second)) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      if (own != nullptr) own->mark_property(index, members.size());
    }
    return valid;
  }

  bool check(const UnevaluatedPropertiesKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_object()) return true;
    const auto& members = instance.get_ref<const Json::object_t&>();
    bool valid = true;
    std::size_t index = 0;
    for (auto member = members.begin(); member != members.end(); ++member, ++index) {
      // `own` is dereferenced without a check, so this keyword relies on its node reading
      // annotations. It sees only the marks made by keywords that ran before it in node.keywords.
      if (own->has_property(index)) continue;
      if (!extra_member_valid(*k.schema, "unevaluatedProperties", member->first, member->second)) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      own->mark_property(index, members.size());
    }
    return valid;
  }

  bool check(const PropertyNamesKeyword& k, const Json& instance, Evaluated*) {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [name, value] : instance.get_ref<const Json::object_t&>()) {
      (void)value;
      // The name is wrapped in a temporary JSON string and checked quietly, so each bad name gives
      // one error at the object's location, not errors from inside the name schema.
      if (quietly_valid(*k.schema, Json(name), nullptr)) continue;
      valid = false;
      report(instance, property_name_violation(name, *k.schema->json));
      if (errors_ == nullptr) break;
    }
    return valid;
  }

  bool check(const DependentSchemasKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& dependency : k.dependencies) {
      if (!instance.contains(*dependency.name)) continue;
      // The dependent schema applies to the object itself and receives `own`, so its member marks
      // count for this location.
      if (!node(*dependency.schema, instance, own)) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
    }
    return valid;
  }

  // ---- Applicators on items --------------------------------------------------------------

  bool check(const PrefixItemsKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_array()) return true;
    const auto& items = instance.get_ref<const Json::array_t&>();
    bool valid = true;
    // Only the positions both the array and the list have are checked; items beyond the list are
    // left for items or unevaluatedItems.
    const std::size_t end = std::min(items.size(), k.schemas.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (!item_valid(*k.schemas[i], i, items[i])) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      if (own != nullptr) own->mark_item(i, items.size());
    }
    return valid;
  }

  bool check(const ItemsKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_array()) return true;
    const auto& items = instance.get_ref<const Json::array_t&>();
    bool valid = true;
    // Starts at k.start, so earlier positions are left to other keywords. Example: start 2 with 5
    // items checks indices 2, 3 and 4.
    for (std::size_t i = k.start; i < items.size(); ++i) {
      if (!extra_item_valid(*k.schema, k.keyword, i, items[i])) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      if (own != nullptr) own->mark_item(i, items.size());
    }
    return valid;
  }

  bool check(const UnevaluatedItemsKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_array()) return true;
    const auto& items = instance.get_ref<const Json::array_t&>();
    bool valid = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (own->has_item(i)) continue;
      if (!extra_item_valid(*k.schema, "unevaluatedItems", i, items[i])) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
      own->mark_item(i, items.size());
    }
    return valid;
  }

  bool check(const ContainsKeyword& k, const Json& instance, Evaluated* own) {
    if (!instance.is_array()) return true;
    const auto& items = instance.get_ref<const Json::array_t&>();
    std::uint64_t matched = 0;
    // Every item is checked even after the minimum is met, because maxContains needs the full
    // count and the annotation marks each match.
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The step is pushed even though the check is quiet, so a budget violation recorded during
      // it points at this item.
      path_.push_back(PathStep{{}, i, true});
      const bool passed = quietly_valid(*k.schema, items[i], nullptr);
      path_.pop_back();
      if (!passed) continue;
      ++matched;
      if (k.annotates && own != nullptr) own->mark_item(i, items.size());
    }
    // With a minimum of 0, an array with no matches, including an empty array, passes this check.
    if (matched < k.min) return fail(instance, contains_violation(instance, k.min, false));
    if (k.max && matched > *k.max) return fail(instance, contains_violation(instance, *k.max, true));
    return true;
  }

  // ---- In-place applicators --------------------------------------------------------------

  bool check(const RefKeyword& k, const Json& instance, Evaluated* own) { return node(*k.target, instance, own); }

  bool check(const DynamicRefKeyword& k, const Json& instance, Evaluated* own) {
    const Node* target = k.target;
    if (k.dynamic) {
      // The outermost resource of the dynamic scope that has the anchor decides.
      for (const Resource* resource : scope_) {
        if (const auto found = resource->dynamic_anchor_nodes.find(k.anchor);
            found != resource->dynamic_anchor_nodes.end()) {
          target = found->second;
          break;
        }
      }
    }
    // When no resource in the scope has the anchor, or the reference is not dynamic, the static
    // target is used.
    return node(*target, instance, own);
  }

  bool check(const RecursiveRefKeyword& k, const Json& instance, Evaluated* own) {
    const Node* target = k.target;
    if (k.dynamic) {
      // As with $dynamicRef, the outermost resource that has a recursive anchor wins, and its root
      // becomes the target.
      for (const Resource* resource : scope_) {
        if (resource->recursive_anchor) {
          target = resource->root;
          break;
        }
      }
    }
    return node(*target, instance, own);
  }

  bool check(const CombinatorKeyword& k, const Json& instance, Evaluated* own) {
    switch (k.combinator) {
      case Combinator::all_of:
        return all_of(k, instance, own);
      case Combinator::any_of:
        return any_of(k, instance, own);
      case Combinator::one_of:
        break;
    }
    return one_of(k, instance, own);
  }

  bool all_of(const CombinatorKeyword& k, const Json& instance, Evaluated* own) {
    bool valid = true;
    for (const Node* schema : k.schemas) {
      if (!node(*schema, instance, own)) {
        valid = false;
        if (errors_ == nullptr) return false;
      }
    }
    return valid;
  }

  // Every branch is evaluated when annotations are wanted, since each valid one contributes.
  bool any_of(const CombinatorKeyword& k, const Json& instance, Evaluated* own) {
    bool any = false;
    for (const Node* schema : k.schemas) {
      Evaluated branch;
      // Without an annotation record the first valid branch settles the result. With one, every
      // branch runs and each valid branch's marks are merged.
      if (!quietly_valid(*schema, instance, own != nullptr ? &branch : nullptr)) continue;
      any = true;
      if (own == nullptr) break;
      own->merge(branch);
    }
    if (any) return true;
    return fail(instance, any_of_violation(instance, *k.list));
  }

  bool one_of(const CombinatorKeyword& k, const Json& instance, Evaluated* own) {
    std::size_t matched = 0;
    Evaluated chosen;
    for (const Node* schema : k.schemas) {
      Evaluated branch;
      if (!quietly_valid(*schema, instance, own != nullptr ? &branch : nullptr)) continue;
      // Stops at the second valid branch: two are already enough to fail, so later branches are
      // not evaluated.
      if (++matched > 1) break;
      chosen = std::move(branch);
    }
    if (matched == 1) {
      if (own != nullptr) own->merge(chosen);
      return true;
    }
    if (matched == 0) return fail(instance, one_of_none_violation(instance, *k.list));
    return fail(instance, one_of_many_violation(instance, *k.list));
  }

  bool check(const NotKeyword& k, const Json& instance, Evaluated*) {
    // The subschema's marks are discarded, because a `not` never contributes annotations.
    if (!quietly_valid(*k.schema, instance, nullptr)) return true;
    return fail(instance, not_violation(instance, *k.schema->json));
  }

  bool check(const IfKeyword& k, const Json& instance, Evaluated* own) {
    Evaluated condition;
    // A failing condition reports nothing; only a holding condition contributes its marks, before
    // then or else runs.
    const bool holds = quietly_valid(*k.condition, instance, own != nullptr ? &condition : nullptr);
    if (holds && own != nullptr) own->merge(condition);
    const Node* branch = holds ? k.then_schema : k.else_schema;
    // A missing branch passes, so an `if` with no matching then or else never fails.
    return branch == nullptr || node(*branch, instance, own);
  }

  // ---- Helpers ---------------------------------------------------------------------------

  bool quietly_valid(const Node& schema, const Json& instance, Evaluated* annotations) {
    // Saving and restoring errors_ lets quiet calls nest: an inner call saves null and restores
    // null.
    auto* saved = errors_;
    errors_ = nullptr;
    const bool valid = node(schema, instance, annotations);
    errors_ = saved;
    return valid;
  }

  bool member_valid(const Node& schema, std::string_view name, const Json& value) {
    path_.push_back(PathStep{name, 0, false});
    // The member gets no annotation record, because each instance location keeps its own marks.
    const bool valid = node(schema, value, nullptr);
    path_.pop_back();
    return valid;
  }

  bool extra_member_valid(const Node& schema, std::string_view keyword, std::string_view name, const Json& value) {
    path_.push_back(PathStep{name, 0, false});
    bool valid = true;
    // A false schema is reported as a disallowed member, naming the keyword, instead of running it
    // as a generic false schema.
    if (is_false_schema(schema)) {
      valid = fail(value, property_not_allowed(keyword, name));
    } else {
      valid = node(schema, value, nullptr);
    }
    path_.pop_back();
    return valid;
  }

  bool item_valid(const Node& schema, std::size_t index, const Json& item) {
    path_.push_back(PathStep{{}, index, true});
    const bool valid = node(schema, item, nullptr);
    path_.pop_back();
    return valid;
  }

  bool extra_item_valid(const Node& schema, std::string_view keyword, std::size_t index, const Json& item) {
    path_.push_back(PathStep{{}, index, true});
    bool valid = true;
    if (is_false_schema(schema)) {
      valid = fail(item, item_not_allowed(keyword, index));
    } else {
      valid = node(schema, item, nullptr);
    }
    path_.pop_back();
    return valid;
  }

  // Always returns false, which allows the `passed || fail(...)` form used by the checks.
  bool fail(const Json& instance, ViolationText text) {
    report(instance, std::move(text));
    return false;
  }

  void report(const Json& instance, ViolationText text) {
    if (errors_ == nullptr) return;
    errors_->push_back(error_at(instance, std::move(text)));
  }

  ValidationError error_at(const Json& instance, ViolationText text) const {
    ValidationError error;
    // The path is built only when an error is made, so quiet evaluation never pays for building
    // pointers.
    error.path = pointer();
    // The constraint is copied into `expected` before the next line moves it out, so these two
    // lines must keep their order.
    error.expected = Json(text.constraint);
    error.constraint = std::move(text.constraint);
    error.actual = instance;
    error.message = std::move(text.message);
    return error;
  }

  // Produces a JSON Pointer for the current location: name "a" followed by index 2 gives "/a/2",
  // and an empty path gives "", the root.
  std::string pointer() const {
    std::string out;
    for (const auto& step : path_) {
      out += '/';
      if (step.is_index) {
        out += std::to_string(step.index);
        continue;
      }
      append_pointer_token(out, step.name);
    }
    return out;
  }

  // Points at all_errors_ or, inside a quiet branch, at null. When it is null, checks stop at
  // their first failure.
  std::vector<ValidationError>* errors_;
  std::vector<ValidationError>* const all_errors_;
  const std::size_t budget_;
  // Counts non-boolean node visits; once it passes budget_, exhausted_ stays set for the rest of
  // the run.
  std::size_t evaluations_ = 0;
  bool exhausted_ = false;
  std::vector<PathStep> path_;
  // The resources entered along the current evaluation chain, outermost first, used to resolve
  // dynamic references.
  std::vector<const Resource*> scope_;
  std::size_t depth_ = 0;
};

}  // namespace

bool evaluate_schema(const Node& root, const Json& instance, std::vector<ValidationError>* errors) {
  // The value count is capped so that allowance plus count times the per-value cost cannot
  // overflow size_t. Example: [1,2] counts 3 values, giving a budget of the allowance plus three
  // times the per-value cost.
  const std::size_t values = std::min(value_count(instance), (SIZE_MAX - kEvaluationAllowance) / kEvaluationsPerValue);
  Evaluator evaluator(errors, kEvaluationAllowance + values * kEvaluationsPerValue);
  return evaluator.node(root, instance, nullptr);
}

}  // namespace agent_proto::schema::detail
