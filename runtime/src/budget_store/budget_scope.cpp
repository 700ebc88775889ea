/*
 * Converts a BudgetScope to and from a JSON object with dag_id and worker_name members. An absent
 * name is written as null.
 */
#include "agent_runtime/budget_store/budget_scope.hpp"

namespace agent_runtime::budget_store {

namespace {

agent_proto::Json text_or_null(const std::optional<std::string>& text) {
  if (!text) return agent_proto::Json(nullptr);
  return agent_proto::Json(*text);
}

std::optional<std::string> string_member(const agent_proto::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

agent_proto::Json scope_to_json(const BudgetScope& scope) {
  agent_proto::Json json = agent_proto::Json::object();
  json["dag_id"] = text_or_null(scope.dag_id);
  json["worker_name"] = text_or_null(scope.worker_name);
  return json;
}

BudgetScope scope_from_json(const agent_proto::Json* scope) {
  // A null pointer or a non-object gives an empty scope. A member that is missing or not a string
  // reads as absent, so the nulls written by scope_to_json read back as absent names.
  if (scope == nullptr || !scope->is_object()) return {};
  return BudgetScope{string_member(*scope, "dag_id"), string_member(*scope, "worker_name")};
}

}  // namespace agent_runtime::budget_store
