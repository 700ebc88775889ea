/*
 * Evaluates a parsed binding expression against the results of earlier nodes, the workflow input,
 * and the optional fan-out element, fan-out index/count and loop state. evaluate_binding packs
 * these into a context and runs an Evaluator, which dispatches on the expression's kind and
 * recurses into operands, adding one level per nested operand. Intermediate values are borrowed
 * wherever possible, and the final value is turned into an owned optional for the caller. Errors
 * stop the evaluation at once and are passed up unchanged.
 */
#include "agent_dag/transform/binding_evaluator.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_dag/condition/evaluator.hpp"
#include "agent_dag/condition/node_outputs.hpp"
#include "agent_proto/json/held_value.hpp"

namespace agent_dag::transform {
namespace {

using agent_proto::BindingExpr;
using agent_proto::CompletionAccessor;
using agent_proto::FailureAccessor;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// The context of one evaluation, as the caller passed it.
struct BindingContext {
  // The results and input are held by reference, so the context must not outlive the caller's
  // arguments.
  const NodeResults& results;
  const Json& input;
  // The element, index and count are set only for a fanned-out instance. Loop state is null
  // outside a loop.
  const Json* element;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> count;
  const LoopState* loop_state;
  // When set, a reference to a node with no output yields nothing instead of an error.
  bool lenient;
};

// What an expression yields while it is evaluated: no value, a value borrowed from the context
// or the expression (node outputs are never copied to be passed along), or a value made here.
using Yield = agent_proto::json::HeldValue;

// True when `value` holds a value other than null.
bool is_non_null(const Yield& value) { return value.has_value() && !value.get()->is_null(); }

using Outcome = std::expected<Yield, FrameworkError>;

FrameworkError output_not_available(std::string_view agent) {
  std::string message = "Output from agent '";
  message += agent;
  message += "' not available";
  return FrameworkError(FrameworkErrorCode::BindingMappingFailed, std::move(message));
}

FrameworkError nested_too_deep() {
  return FrameworkError(FrameworkErrorCode::BindingParseError,
                        "binding expression is nested more than " + std::to_string(agent_proto::json::kMaxNesting) +
                            " levels deep");
}

// The companion entry `suffix` ("#error", "#status", ...) of node `agent`.
const Json* companion(const NodeResults& results, std::string_view agent, std::string_view suffix) {
  // The key is the node name followed directly by the suffix, so node "a" with "#error" looks up
  // "a#error".
  std::string key;
  key.reserve(agent.size() + suffix.size());
  key += agent;
  key += suffix;
  return results.find(key);
}

// The node-results view a collect() filter decides its condition against: the one item under
// the collected node's name.
struct CollectedItem {
  std::string_view name;
  const Json* item = nullptr;

  // Resolves only the collected node's own name, to the item currently being tested. Every other
  // name finds nothing, so a where condition can read only the item.
  const Json* find(std::string_view key) const { return key == name ? item : nullptr; }
};

class Evaluator {
 public:
  explicit Evaluator(const BindingContext& context) : context_(context) {}

  // `level` counts the expression being evaluated: 1 for the whole expression.
  Outcome evaluate(const BindingExpr& expr, std::size_t level) const {
    // The depth is checked before dispatching, so an over-deep expression fails with a parse error
    // rather than recursing further.
    if (level > agent_proto::json::kMaxNesting) return std::unexpected(nested_too_deep());
    return std::visit([this, level](const auto& kind) { return on(kind, level); }, expr.as_variant());
  }

 private:
  Outcome on(const BindingExpr::FieldRef& ref, std::size_t) const {
    const Json* output = context_.results.find(ref.agent);
    if (output == nullptr) {
      // A node with output but without the requested path still succeeds; the path lookup simply
      // yields nothing.
      if (context_.lenient) return Yield();
      return std::unexpected(output_not_available(ref.agent));
    }
    return Yield::borrowed(condition::resolve_path(*output, ref.field_path));
  }

  Outcome on(const BindingExpr::Input& input, std::size_t) const {
    // The field is one key, never split at its dots.
    return Yield::borrowed(condition::resolve_path(context_.input, std::span<const std::string>(&input.field, 1)));
  }

  // Borrows the literal from the expression itself, so the expression must outlive the evaluation.
  Outcome on(const BindingExpr::Literal& literal, std::size_t) const { return Yield::borrowed(&literal.value); }

  // The source list named by each() tells the executor what to fan out over; here only the
  // element of the running instance counts.
  Outcome on(const BindingExpr::Each&, std::size_t) const { return Yield::borrowed(context_.element); }

  // Numbers are made here because the context holds plain integers and not JSON. Outside a fan-out
  // these yield nothing.
  Outcome on(const BindingExpr::EachIndex&, std::size_t) const {
    return context_.index ? Yield::owned(Json(*context_.index)) : Yield();
  }

  Outcome on(const BindingExpr::EachCount&, std::size_t) const {
    return context_.count ? Yield::owned(Json(*context_.count)) : Yield();
  }

  // If a "#collected" array exists for the node, its elements are the items. Otherwise the node's
  // own output counts as a single item, and with neither the result is an empty array.
  Outcome on(const BindingExpr::Collect& collect, std::size_t) const {
    std::span<const Json> items;
    const Json* collected = companion(context_.results, collect.agent, "#collected");
    if (collected != nullptr && collected->is_array()) {
      items = collected->get_ref<const Json::array_t&>();
    } else if (const Json* output = context_.results.find(collect.agent)) {
      items = std::span<const Json>(output, 1);
    }
    Json::array_t kept;
    kept.reserve(items.size());
    // view.item is set to each item before the condition runs.
    CollectedItem view{collect.agent, nullptr};
    const condition::EvalContext where{condition::NodeOutputs(view), context_.input};
    for (const Json& item : items) {
      if (collect.where_condition) {
        // The condition sees the whole item, before the path is applied; a condition that
        // cannot be decided drops the item.
        view.item = &item;
        const auto holds = condition::eval_bool(*collect.where_condition, where);
        if (!holds || !*holds) continue;
      }
      // Items on which the path does not resolve are dropped. Kept values are copied, because the
      // result is owned. Example: items [{"a":1,"ok":true},{"a":2,"ok":false}] with path a and a
      // where test on ok give [1].
      if (const Json* picked = condition::resolve_path(item, collect.field_path)) kept.push_back(*picked);
    }
    return Yield::owned(Json(std::move(kept)));
  }

  Outcome on(const BindingExpr::CollectCount& count, std::size_t) const {
    const Json* collected = companion(context_.results, count.agent, "#collected");
    // Returns 1 whenever there is no "#collected" array, even when the node has no output at all.
    const std::uint64_t length = collected != nullptr && collected->is_array() ? collected->size() : 1;
    return Yield::owned(Json(length));
  }

  // Sources are evaluated in order, and a source that is not an object is skipped. A later key
  // overwrites an earlier one: {"a":1,"b":2} merged with {"b":3} gives {"a":1,"b":3}. The result
  // is always an object, possibly an empty one.
  Outcome on(const BindingExpr::Merge& merge, std::size_t level) const {
    Json::object_t merged;
    for (const BindingExpr& source : merge.sources) {
      auto value = evaluate(source, level + 1);
      if (!value) return value;
      if (value->get() == nullptr || !value->get()->is_object()) continue;
      // release turns the yield into an owned value, so its members can be moved rather than
      // copied.
      auto object = std::move(*value).release();
      for (auto& [key, member] : object->get_ref<Json::object_t&>()) merged.insert_or_assign(key, std::move(member));
    }
    return Yield::owned(Json(std::move(merged)));
  }

  // Array sources are appended in order and other sources are skipped. For example, [1] followed
  // by "x" and then [2,3] gives [1,2,3].
  Outcome on(const BindingExpr::Concat& concat, std::size_t level) const {
    Json::array_t joined;
    for (const BindingExpr& source : concat.sources) {
      auto value = evaluate(source, level + 1);
      if (!value) return value;
      if (value->get() == nullptr || !value->get()->is_array()) continue;
      auto list = std::move(*value).release();
      auto& items = list->get_ref<Json::array_t&>();
      joined.insert(joined.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    return Yield::owned(Json(std::move(joined)));
  }

  Outcome on(const BindingExpr::Coalesce& coalesce, std::size_t level) const {
    for (const BindingExpr& source : coalesce.sources) {
      auto value = evaluate(source, level + 1);
      // Stops at the first error or at the first value that is neither missing nor null. Sources
      // after that one are never evaluated.
      if (!value || is_non_null(*value)) return value;
    }
    return Yield();
  }

  Outcome on(const BindingExpr::Default& fallback, std::size_t level) const {
    auto value = evaluate(*fallback.primary, level + 1);
    if (!value || is_non_null(*value)) return value;
    // The fallback applies when the primary yields nothing or JSON null, but not when the primary
    // fails.
    return Yield::borrowed(&fallback.fallback);
  }

  Outcome on(const BindingExpr::When& when, std::size_t level) const {
    // The condition is decided against the full node results, and only the chosen branch is
    // evaluated.
    const auto holds = condition::evaluate(when.condition, condition::NodeOutputs(context_.results), context_.input);
    if (!holds) return std::unexpected(holds.error());
    return evaluate(*holds ? *when.then_expr : *when.else_expr, level + 1);
  }

  // Each accessor borrows a companion entry of the node and yields nothing if that entry is
  // missing, as does an accessor value not listed here.
  Outcome on(const BindingExpr::OnFailure& failure, std::size_t) const {
    switch (failure.accessor) {
      case FailureAccessor::Error:
        return Yield::borrowed(companion(context_.results, failure.agent, "#error"));
      case FailureAccessor::PartialOutput:
        return Yield::borrowed(companion(context_.results, failure.agent, "#partial"));
      case FailureAccessor::AttemptCount:
        return Yield::borrowed(companion(context_.results, failure.agent, "#attempts"));
    }
    return Yield();
  }

  Outcome on(const BindingExpr::OnComplete& completion, std::size_t) const {
    switch (completion.accessor) {
      case CompletionAccessor::Status:
        return Yield::borrowed(companion(context_.results, completion.agent, "#status"));
      case CompletionAccessor::ResultOrNull:
        // Unlike the other accessors, these two give an explicit JSON null when the entry is
        // missing.
        return or_null(context_.results.find(completion.agent));
      case CompletionAccessor::ErrorOrNull:
        return or_null(companion(context_.results, completion.agent, "#error"));
    }
    return Yield();
  }

  // The loop state always carries the tail output of the node's own loop, so the agent the
  // expression names is not read.
  Outcome on(const BindingExpr::Loop& loop, std::size_t) const {
    const LoopState* state = context_.loop_state;
    // The default is used when there is no loop, when the loop is on iteration 0, or when there is
    // no tail output yet.
    if (state == nullptr || state->iteration == 0 || !state->tail_output) return Yield::borrowed(&loop.default_value);
    return Yield::borrowed(condition::resolve_path(*state->tail_output, loop.field_path));
  }

  Outcome on(const BindingExpr::LoopIndex&, std::size_t) const {
    const LoopState* state = context_.loop_state;
    // The loop index is yielded even on iteration 0, as long as a loop state is present.
    return state != nullptr ? Yield::owned(Json(state->iteration)) : Yield();
  }

  Outcome on(const BindingExpr::LoopPrevious&, std::size_t) const {
    const LoopState* state = context_.loop_state;
    return Yield::borrowed(state != nullptr ? state->head_output.get() : nullptr);
  }

  // The executor decides races and places stream references itself.
  Outcome on(const BindingExpr::Race&, std::size_t) const { return Yield(); }
  // Race and stream expressions yield nothing here.
  Outcome on(const BindingExpr::Stream&, std::size_t) const { return Yield(); }

  // Distinguishes a missing value, which becomes an owned JSON null, from an absent yield.
  static Yield or_null(const Json* value) { return value != nullptr ? Yield::borrowed(value) : Yield::owned(Json()); }

  const BindingContext& context_;
};

}  // namespace

// Returns a copy of the value at the path, or nullopt if any step of the path does not resolve.
std::optional<Json> resolve_path(const Json& value, std::span<const std::string> path) {
  const Json* found = condition::resolve_path(value, path);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::expected<std::optional<Json>, FrameworkError> evaluate_binding(const BindingExpr& expr, const NodeResults& results,
                                                                    const Json& input, const Json* element,
                                                                    std::optional<std::uint64_t> index,
                                                                    std::optional<std::uint64_t> count,
                                                                    const LoopState* loop_state, bool lenient) {
  const BindingContext context{results, input, element, index, count, loop_state, lenient};
  // Level 1 stands for the whole expression.
  auto value = Evaluator(context).evaluate(expr, 1);
  if (!value) return std::unexpected(std::move(value).error());
  // An expression that yields nothing becomes an empty optional, which callers use to leave a
  // field unset.
  return std::move(*value).release();
}

}  // namespace agent_dag::transform
