/*
 * Builds a node's input object from its binding map. Each binding is evaluated and stored under
 * its field name, then the input's own fields that no binding names are added. The two public
 * entry points differ only in where each binding's parsed expression comes from: parsed on demand
 * from the binding, or taken from a list resolved earlier. Both share the same assembly step. The
 * first parse or evaluation error aborts the whole assembly.
 */
#include "agent_dag/transform/input_assembly.hpp"

#include <utility>

#include "agent_dag/transform/binding_evaluator.hpp"

namespace agent_dag::transform {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::Json;

namespace {

// The fields of `bindings` evaluated (`expression(i, binding)` gives the i-th binding's
// expression, or its parse error), then the input's own fields that no binding names.
template <class Expression>
std::expected<Json, FrameworkError> assemble(const BindingMap& bindings, Expression&& expression,
                                             const NodeResults& results, const Json& input, const Json* element,
                                             std::optional<std::uint64_t> index, std::optional<std::uint64_t> count,
                                             const LoopState* loop_state, bool lenient) {
  Json::object_t assembled;
  // position counts bindings in the map's iteration order, which is the order a pre-resolved list
  // must follow.
  std::size_t position = 0;
  for (const auto& [field, binding] : bindings) {
    // Lives for one loop turn, so a pointer into it stays valid through the evaluate_binding call
    // that follows.
    std::optional<BindingExpr> parsed;
    auto expr = expression(position++, binding, parsed);
    if (!expr) return std::unexpected(std::move(expr).error());
    auto value = evaluate_binding(**expr, results, input, element, index, count, loop_state, lenient);
    if (!value) return std::unexpected(std::move(value).error());
    // A binding that yields nothing leaves its field out of the result.
    if (*value) assembled.emplace(field, std::move(**value));
  }
  // Bound fields win over the input's, also when their binding yielded nothing.
  if (input.is_object()) {
    // A bound field whose binding yielded nothing is still excluded here. Example: binding x
    // yields nothing and the input is {"x":1,"y":2}, so the result is {"y":2}. Input that is not
    // an object adds nothing.
    for (const auto& [key, value] : input.get_ref<const Json::object_t&>()) {
      if (!bindings.contains(key)) assembled.emplace(key, value);
    }
  }
  return Json(std::move(assembled));
}

}  // namespace

std::expected<Json, FrameworkError> assemble_input_with_mode(const BindingMap& bindings, const NodeResults& results,
                                                             const Json& input, const Json* element,
                                                             std::optional<std::uint64_t> index,
                                                             std::optional<std::uint64_t> count,
                                                             const LoopState* loop_state, bool lenient) {
  const auto expression = [](std::size_t, const agent_proto::Binding& binding,
                             std::optional<BindingExpr>& parsed) -> std::expected<const BindingExpr*, FrameworkError> {
    // A structured binding is evaluated where it is stored: resolving it would only copy it.
    if (const BindingExpr* expr = binding.expr()) return expr;
    // A text binding is parsed into the caller's slot, and a parse error is returned as the
    // binding's error.
    auto resolved = binding.resolve();
    if (!resolved) return std::unexpected(std::move(resolved).error());
    return &parsed.emplace(std::move(*resolved));
  };
  return assemble(bindings, expression, results, input, element, index, count, loop_state, lenient);
}

// resolved must hold one entry per binding, in the map's iteration order; entry i is read for the
// i-th binding.
std::expected<Json, FrameworkError> assemble_resolved_input(const BindingMap& bindings,
                                                            std::span<const ResolvedBinding> resolved,
                                                            const NodeResults& results, const Json& input,
                                                            const Json* element, std::optional<std::uint64_t> index,
                                                            std::optional<std::uint64_t> count,
                                                            const LoopState* loop_state, bool lenient) {
  const auto expression = [resolved](std::size_t position, const agent_proto::Binding&,
                                     std::optional<BindingExpr>&) -> std::expected<const BindingExpr*, FrameworkError> {
    // A binding whose parse failed earlier reports that stored error only when its turn comes,
    // after the bindings before it have been evaluated.
    const auto& expr = resolved[position].second;
    if (!expr) return std::unexpected(expr.error());
    return &*expr;
  };
  return assemble(bindings, expression, results, input, element, index, count, loop_state, lenient);
}

}  // namespace agent_dag::transform
