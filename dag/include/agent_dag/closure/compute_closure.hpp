#pragma once

// Team closure: from a submission target (one registered worker or one registered team) to the
// flat list of worker instances a run of it needs. A team target is first walked for membership
// (which teams list which worker, at which scope; nested teams depth first), then walked again
// to visit every member worker at its scope; visiting a worker first visits the producers its
// bindings name, at the scope of the instance that serves it. Workers reached outside any team
// run at the empty scope. Each instance carries the team override ladder's result; instance ids
// and binding rewriting follow. The walk is iterative, so deep nesting cannot exhaust the stack.

#include <cstddef>
#include <expected>

#include "agent_dag/closure/closure.hpp"
#include "agent_dag/closure/registry_view.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_dag::closure {

// The most members a walk of a team target meets, counting those of its nested teams and every
// listing of a team or worker again: a few declarations that list the same sub-team twice, or two
// sub-teams that list the next two, would otherwise name exponentially many.
inline constexpr std::size_t kMaxTeamMembers = 10000;

// The closure of `target`, its nodes in walk order (every node after the producers it depends on;
// the members of a team in list order, nested teams depth first; the dependencies of one worker
// in ascending field order of its bindings). Errors (not retryable, with the details named), the
// first ending the computation:
// - REGISTRY_NOT_FOUND "Submission target worker '{}' is not registered" {"target", "target_kind"};
// - REGISTRY_NOT_FOUND "Submission target team '{}' is not registered" {"target", "target_kind"};
// - REGISTRY_NOT_FOUND "Team '{}' is referenced by team '{}' but is not registered" {"missing_team",
//   "referenced_by"};
// - REGISTRY_NOT_FOUND "Team '{}' lists member worker '{}' which is not registered"
//   {"missing_worker", "referenced_by_team"};
// - DAG_CYCLE_DETECTED "Team membership cycle detected: {target -> ... -> team}" {"team_cycle"};
// - DAG_VALIDATION_FAILED "Team '{target}' lists more than 10000 members, counting those of its
//   nested teams" {"limit": 10000, "target"}, when a walk of a team target meets more than
//   kMaxTeamMembers members;
// - REGISTRY_NOT_FOUND "Team '{}' disappeared from registry between phase 1 and phase 2 of
//   closure computation" {"missing_team", "phase": "closure_walk"};
// - DAG_CYCLE_DETECTED "Dependency cycle detected: {W -> ... -> W} (plain-bindings cycle; use
//   loop() bindings for declared iterative refinement)" {"cycle"};
// - REGISTRY_NOT_FOUND "Worker '{}' is referenced by '{}' but is not registered" {"missing_worker",
//   "referenced_by"};
// - BINDING_PARSE_ERROR "Binding for field '{}': {text form of the parse error}" {"field"};
// - DAG_VALIDATION_FAILED "Consumer '{W}' at scope {S} references worker '{D}' which has multiple
//   instances ({scopes}) and none are in-scope. Move '{W}' into one of the teams that owns '{D}',
//   declare '{D}' at a higher scope both can see, or use distinct worker names." {"consumer",
//   "consumer_scope", "producer", "candidate_scopes"};
// - the errors of `apply_override_ladder` and `assign_instance_ids_and_rewrite_bindings`.
// Reads the registry afresh at every lookup; borrows it for the call; runs on the caller's
// thread and takes no lock of its own.
[[nodiscard]] std::expected<Closure, agent_proto::FrameworkError> compute_closure(const RegistryView& registry,
                                                                                 const ClosureTarget& target);

}  // namespace agent_dag::closure
