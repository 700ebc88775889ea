#pragma once

// The part of the budget that a charge counts against besides the organisation: optionally a
// workflow run and a worker. A charge always goes to the organisation's cumulative totals, and
// also to the run's and the worker's totals when the scope names them. Model-call requests
// carry the scope as their "scope" parameter, and budget events quote it. The scope names
// things; it checks nothing about the names.

#include <optional>
#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::budget_store {

struct BudgetScope {
  std::optional<std::string> dag_id;       // the workflow run id
  std::optional<std::string> worker_name;  // the worker's name

  friend bool operator==(const BudgetScope&, const BudgetScope&) = default;
};

// The JSON form of `scope`: an object with exactly the keys "dag_id" and "worker_name", each a
// string or null. An absent field is written as null rather than left out, so this form is
// written here and not by the record codec. Cannot fail.
[[nodiscard]] agent_proto::Json scope_to_json(const BudgetScope& scope);

// The scope that the "scope" parameter of a model-call request names. `scope` is that
// parameter, or null when the request has none. A parameter that is not an object gives the
// empty scope; a key that is absent or not a string leaves its field empty. Reads nothing but
// the two keys; cannot fail.
[[nodiscard]] BudgetScope scope_from_json(const agent_proto::Json* scope);

}  // namespace agent_runtime::budget_store
