#include "agent_dag/transform/input_assembly.hpp"

#include <utility>

#include "agent_dag/transform/binding_evaluator.hpp"

namespace agent_dag::transform {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::Json;

std::expected<Json, FrameworkError> assemble_input_with_mode(const BindingMap& bindings, const NodeResults& results,
                                                             const Json& input, const Json* element,
                                                             std::optional<std::uint64_t> index,
                                                             std::optional<std::uint64_t> count,
                                                             const LoopState* loop_state, bool lenient) {
  Json::object_t assembled;
  for (const auto& [field, binding] : bindings) {
    // A structured binding is evaluated where it is stored: resolving it would only copy it.
    const BindingExpr* expr = binding.expr();
    std::optional<BindingExpr> parsed;
    if (expr == nullptr) {
      auto resolved = binding.resolve();
      if (!resolved) return std::unexpected(std::move(resolved).error());
      expr = &parsed.emplace(std::move(*resolved));
    }
    auto value = evaluate_binding(*expr, results, input, element, index, count, loop_state, lenient);
    if (!value) return std::unexpected(std::move(value).error());
    if (*value) assembled.emplace(field, std::move(**value));
  }
  // Bound fields win over the input's, also when their binding yielded nothing.
  if (input.is_object()) {
    for (const auto& [key, value] : input.get_ref<const Json::object_t&>()) {
      if (!bindings.contains(key)) assembled.emplace(key, value);
    }
  }
  return Json(std::move(assembled));
}

}  // namespace agent_dag::transform
