/*
 * Tests compute_closure against in-memory registries. They cover which worker instances a worker
 * or team target needs, their order, their scopes, and how bindings are rewritten to name instance
 * ids. They also cover the structured errors for missing, cyclic, unparsable or out-of-reach
 * declarations, for declarations that vanish between phases, and for teams past the member bound.
 * Helpers flatten a closure to (instance id, worker, scope) triples, and check an error's code,
 * message, details and that it is not retryable.
 */
#include "agent_dag/closure/compute_closure.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/closure/in_memory_registry_view.hpp"
#include "support/forgetful_registry_view.hpp"
#include "support/graph_builder.hpp"

namespace agent_dag::closure {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::NodeRef;
using test_support::nested;
using test_support::read_json;
using test_support::team_decl;
using test_support::worker_decl;

// A NodeRef built from a worker name lists that worker directly in a team.
NodeRef member(std::string worker) { return NodeRef(std::move(worker)); }

// One closure node as (instance id, worker, scope).
struct Instance {
  // Defaulted equality lets a whole closure be compared with one EXPECT_EQ, and the stream
  // operator prints a mismatch as readable triples.
  std::string instance_id;
  std::string worker_name;
  Scope scope;
  friend bool operator==(const Instance&, const Instance&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Instance& i) {
    out << i.instance_id << " (" << i.worker_name << ") " << names_text(i.scope);
    return out;
  }
};

// Keeps closure order, since the tests rely on it to check that producers come before their
// consumers.
std::vector<Instance> instances_of(const Closure& closure) {
  std::vector<Instance> out;
  for (const ClosureNode& node : closure.nodes) out.push_back({node.instance_id, node.worker_name, node.scope});
  return out;
}

// The agent that the field reference bound to `field` of the node `instance_id` names.
std::string bound_agent(const Closure& closure, const std::string& instance_id, const std::string& field) {
  for (const ClosureNode& node : closure.nodes) {
    if (node.instance_id != instance_id) continue;
    const auto found = node.bindings.find(field);
    // Marker strings instead of assertions let a wrong binding show up in the EXPECT message. A
    // missing node, a missing or unstructured binding, and an expression that is not a field
    // reference each get their own marker.
    if (found == node.bindings.end() || found->second.expr() == nullptr) return "<not structured>";
    const auto& expr = *found->second.expr();
    if (const auto* ref = std::get_if<agent_proto::BindingExpr::FieldRef>(&expr)) return ref->agent;
    return "<not a field reference>";
  }
  return "<no node>";
}

struct Failure {
  // The error pieces a case expects; details are written as JSON text and compared after
  // read_json.
  FrameworkErrorCode code;
  std::string message;
  std::string details;
};

void expect_failure(const std::expected<Closure, agent_proto::FrameworkError>& result, const Failure& failure) {
  // An ASSERT inside a helper only returns from the helper, so a failing case is reported and the
  // caller's loop moves on to the next case.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, failure.code);
  EXPECT_EQ(result.error().message, failure.message);
  EXPECT_EQ(result.error().details, read_json(failure.details));
  // None of the errors tested here are expected to be retryable.
  EXPECT_FALSE(result.error().retryable);
}

// B is pulled in only because A's binding reads "B.field". It comes first, and the rewritten
// binding names B's instance id, which equals the worker name for a single unscoped instance.
TEST(ComputeClosureTest, WorkerTargetVisitsProducersFirst) {
  InMemoryRegistryView view;
  view.add_worker(worker_decl("A", {{"x", "B.field"}}));
  view.add_worker(worker_decl("B"));
  auto closure = compute_closure(view, ClosureTarget::worker("A"));
  ASSERT_TRUE(closure.has_value()) << closure.error().message;
  EXPECT_EQ(closure->target, "A");
  EXPECT_FALSE(closure->target_is_team);
  EXPECT_EQ(instances_of(*closure), (std::vector<Instance>{{"B", "B", {}}, {"A", "A", {}}}));
  EXPECT_EQ(bound_agent(*closure, "A", "x"), "B");
}

// A is listed twice but yields one instance. Both members get the scope {"T"}, and B precedes A
// because A reads from B, though the team lists A first.
TEST(ComputeClosureTest, TeamMembersAtTheTeamsScope) {
  InMemoryRegistryView view;
  view.add_worker(worker_decl("A", {{"x", "B.field"}}));
  view.add_worker(worker_decl("B"));
  view.add_team(team_decl("T", {member("A"), member("B"), member("A")}));
  auto closure = compute_closure(view, ClosureTarget::team("T"));
  ASSERT_TRUE(closure.has_value()) << closure.error().message;
  EXPECT_TRUE(closure->target_is_team);
  EXPECT_EQ(instances_of(*closure), (std::vector<Instance>{{"B", "B", {"T"}}, {"A", "A", {"T"}}}));
}

// Scope rules for workers reached through bindings. B, listed by no team, runs at the empty scope.
// W, listed once in T1 under R, keeps the scope {R, T1} and a bare instance id while serving X at
// R. A loop("...") binding adds no dependency, so B never enters the closure even though B itself
// reads from A.
TEST(ComputeClosureTest, ScopesOfDependencies) {
  struct Case {
    std::string_view name;
    std::vector<agent_proto::TeamDeclaration> teams;
    std::vector<agent_proto::WorkerDeclaration> workers;
    std::vector<Instance> instances;
  };
  const std::vector<Case> cases = {
      {"DependencyNoTeamListsRunsAtEmptyScope",
       {team_decl("T", {member("A")})},
       {worker_decl("A", {{"x", "B.out"}}), worker_decl("B")},
       {{"B", "B", {}}, {"A", "A", {"T"}}}},
      {"SingleListingServesConsumersOutsideItsTeam",
       {team_decl("R", {nested("t1", "T1"), member("X")}), team_decl("T1", {member("W")})},
       {worker_decl("W"), worker_decl("X", {{"x", "W.out"}})},
       {{"W", "W", {"R", "T1"}}, {"X", "X", {"R"}}}},
      {"LoopBindingIsNoDependency",
       {team_decl("T", {member("A")})},
       {worker_decl("A", {{"x", "loop(\"B.draft\")"}}), worker_decl("B", {{"y", "A.out"}})},
       {{"A", "A", {"T"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryRegistryView view;
    for (const auto& team : c.teams) view.add_team(team);
    for (const auto& worker : c.workers) view.add_worker(worker);
    // Each case targets its first team, so the team listed first in a case is the root of its
    // walk.
    auto closure = compute_closure(view, ClosureTarget::team(c.teams.front().name));
    ASSERT_TRUE(closure.has_value()) << closure.error().message;
    EXPECT_EQ(instances_of(*closure), c.instances);
  }
}

// Fetch appears three times and Sum twice in R's tree, so their instance ids carry "@" and the
// team path, while single-instance workers keep bare names. Prep comes first because every Fetch
// needs it, each Sum follows its own Fetch, and Agg, which reads only input, comes last.
TEST(ComputeClosureTest, NestedTeamsWithMultiInstanceWorkers) {
  // R lists T1, T2 and Agg; T1 lists Sum and Fetch; T2 lists Sum, Fetch and the nested T3, which
  // lists Fetch again. Fetch reads Prep, which R lists directly.
  InMemoryRegistryView view;
  view.add_team(team_decl("R", {member("Prep"), nested("first", "T1"), nested("second", "T2"), member("Agg")}));
  view.add_team(team_decl("T1", {member("Sum"), member("Fetch")}));
  view.add_team(team_decl("T2", {member("Sum"), member("Fetch"), nested("deep", "T3")}));
  view.add_team(team_decl("T3", {member("Fetch")}));
  view.add_worker(worker_decl("Prep"));
  view.add_worker(worker_decl("Fetch", {{"seed", "Prep.seed"}}));
  view.add_worker(worker_decl("Sum", {{"rows", "Fetch.rows"}}));
  view.add_worker(worker_decl("Agg", {{"q", "input(\"q\")"}}));
  auto closure = compute_closure(view, ClosureTarget::team("R"));
  ASSERT_TRUE(closure.has_value()) << closure.error().message;
  EXPECT_EQ(instances_of(*closure), (std::vector<Instance>{
                                        {"Prep", "Prep", {"R"}},
                                        {"Fetch@R/T1", "Fetch", {"R", "T1"}},
                                        {"Sum@R/T1", "Sum", {"R", "T1"}},
                                        {"Fetch@R/T2", "Fetch", {"R", "T2"}},
                                        {"Sum@R/T2", "Sum", {"R", "T2"}},
                                        {"Fetch@R/T2/T3", "Fetch", {"R", "T2", "T3"}},
                                        {"Agg", "Agg", {"R"}},
                                    }));
  // Each Sum binds to the Fetch inside its own team rather than to another team's instance.
  EXPECT_EQ(bound_agent(*closure, "Sum@R/T1", "rows"), "Fetch@R/T1");
  EXPECT_EQ(bound_agent(*closure, "Sum@R/T2", "rows"), "Fetch@R/T2");
  // Prep has one instance at scope {R}, and T3 sits inside T2 inside R, so Fetch at {R, T2, T3}
  // resolves to the bare "Prep".
  EXPECT_EQ(bound_agent(*closure, "Fetch@R/T2/T3", "seed"), "Prep");
  // Every binding is structured after the rewrite, also those naming no producer.
  ASSERT_NE(closure->nodes.back().bindings.at("q").expr(), nullptr);
}

// Each case pins the error code, the exact message text and the details object.
TEST(ComputeClosureTest, StructuralErrors) {
  struct Case {
    std::string_view name;
    std::vector<agent_proto::TeamDeclaration> teams;
    std::vector<agent_proto::WorkerDeclaration> workers;
    ClosureTarget target;
    Failure failure;
  };
  // Team cycles are reported from the target along the path to the repeat, so
  // "CycleStartsAtTheTarget" includes the lead-in from R. Binding cycles list only the cycle
  // itself, so "CycleBelowTheTarget" leaves out A. A parse failure embeds the inner error's code
  // and text in the message. "MultiInstanceProducerOutOfReach" fails because X at {R} sees neither
  // W at {R, T1} nor W at {R, T2}.
  const std::vector<Case> cases = {
      {"WorkerTargetMissing", {}, {}, ClosureTarget::worker("Z"),
       {FrameworkErrorCode::RegistryNotFound, "Submission target worker 'Z' is not registered",
        R"({"target":"Z","target_kind":"worker"})"}},
      {"TeamTargetMissing", {}, {}, ClosureTarget::team("Z"),
       {FrameworkErrorCode::RegistryNotFound, "Submission target team 'Z' is not registered",
        R"({"target":"Z","target_kind":"team"})"}},
      {"NestedTeamMissing", {team_decl("T", {nested("u", "U")})}, {}, ClosureTarget::team("T"),
       {FrameworkErrorCode::RegistryNotFound, "Team 'U' is referenced by team 'T' but is not registered",
        R"({"missing_team":"U","referenced_by":"T"})"}},
      {"MemberWorkerMissing", {team_decl("T", {nested("u", "U")}), team_decl("U", {member("W")})}, {},
       ClosureTarget::team("T"),
       {FrameworkErrorCode::RegistryNotFound, "Team 'U' lists member worker 'W' which is not registered",
        R"({"missing_worker":"W","referenced_by_team":"U"})"}},
      {"TeamsListEachOther", {team_decl("T", {nested("u", "U")}), team_decl("U", {nested("t", "T")})}, {},
       ClosureTarget::team("T"),
       {FrameworkErrorCode::DagCycleDetected, "Team membership cycle detected: T -> U -> T",
        R"({"team_cycle":["T","U","T"]})"}},
      {"TeamListsItself", {team_decl("T", {nested("t", "T")})}, {}, ClosureTarget::team("T"),
       {FrameworkErrorCode::DagCycleDetected, "Team membership cycle detected: T -> T", R"({"team_cycle":["T","T"]})"}},
      {"CycleStartsAtTheTarget",
       {team_decl("R", {nested("t", "T")}), team_decl("T", {nested("u", "U")}), team_decl("U", {nested("t", "T")})},
       {},
       ClosureTarget::team("R"),
       {FrameworkErrorCode::DagCycleDetected, "Team membership cycle detected: R -> T -> U -> T",
        R"({"team_cycle":["R","T","U","T"]})"}},
      {"PlainBindingsCycle", {}, {worker_decl("A", {{"x", "B.out"}}), worker_decl("B", {{"y", "A.out"}})},
       ClosureTarget::worker("A"),
       {FrameworkErrorCode::DagCycleDetected,
        "Dependency cycle detected: A -> B -> A (plain-bindings cycle; use loop() bindings for declared iterative "
        "refinement)",
        R"({"cycle":["A","B","A"]})"}},
      {"CycleBelowTheTarget", {},
       {worker_decl("A", {{"x", "B.out"}}), worker_decl("B", {{"y", "C.out"}}), worker_decl("C", {{"z", "B.out"}})},
       ClosureTarget::worker("A"),
       {FrameworkErrorCode::DagCycleDetected,
        "Dependency cycle detected: B -> C -> B (plain-bindings cycle; use loop() bindings for declared iterative "
        "refinement)",
        R"({"cycle":["B","C","B"]})"}},
      {"ProducerNotRegistered", {}, {worker_decl("A", {{"x", "Z.out"}})}, ClosureTarget::worker("A"),
       {FrameworkErrorCode::RegistryNotFound, "Worker 'Z' is referenced by 'A' but is not registered",
        R"({"missing_worker":"Z","referenced_by":"A"})"}},
      {"BindingDoesNotParse", {}, {worker_decl("A", {{"x", "each(\"nodot\")"}})}, ClosureTarget::worker("A"),
       {FrameworkErrorCode::BindingParseError,
        "Binding for field 'x': [BindingParseError] Failed to parse binding expression 'nodot': expected "
        "'agent.field' format with at least one dot",
        R"({"field":"x"})"}},
      {"MultiInstanceProducerOutOfReach",
       {team_decl("R", {nested("a", "T1"), nested("b", "T2"), member("X")}), team_decl("T1", {member("W")}),
        team_decl("T2", {member("W")})},
       {worker_decl("W"), worker_decl("X", {{"x", "W.out"}})},
       ClosureTarget::team("R"),
       {FrameworkErrorCode::DagValidationFailed,
        R"(Consumer 'X' at scope ["R"] references worker 'W' which has multiple instances ([["R", "T1"], ["R", "T2"]]) )"
        "and none are in-scope. Move 'X' into one of the teams that owns 'W', declare 'W' at a higher scope both can "
        "see, or use distinct worker names.",
        R"({"candidate_scopes":[["R","T1"],["R","T2"]],"consumer":"X","consumer_scope":["R"],"producer":"W"})"}},
  };
  // A fresh registry per case keeps declarations from one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryRegistryView view;
    for (const auto& team : c.teams) view.add_team(team);
    for (const auto& worker : c.workers) view.add_worker(worker);
    expect_failure(compute_closure(view, c.target), c.failure);
  }
}

// A registry whose answers change during a single compute_closure call. Forgetting U after one
// lookup is expected to fail in the phase tagged closure_walk, and after two lookups in the phase
// tagged override_resolution. Forgetting W after one lookup is reported as a missing worker that W
// itself references.
TEST(ComputeClosureTest, DeclarationsThatVanishDuringTheWalk) {
  InMemoryRegistryView view;
  view.add_team(team_decl("T", {nested("u", "U")}));
  view.add_team(team_decl("U", {member("W")}));
  view.add_worker(worker_decl("W"));
  struct Case {
    std::string_view name;
    std::string team;
    std::string worker;
    int lookups;
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"TeamGoneBeforeTheWalk", "U", "", 1,
       {FrameworkErrorCode::RegistryNotFound,
        "Team 'U' disappeared from registry between phase 1 and phase 2 of closure computation",
        R"({"missing_team":"U","phase":"closure_walk"})"}},
      {"TeamGoneBeforeTheLadder", "U", "", 2,
       {FrameworkErrorCode::RegistryNotFound,
        "Team 'U' disappeared from registry during closure override resolution",
        R"({"missing_team":"U","phase":"override_resolution"})"}},
      {"MemberGoneBeforeTheWalkNamesItself", "", "W", 1,
       {FrameworkErrorCode::RegistryNotFound, "Worker 'W' is referenced by 'W' but is not registered",
        R"({"missing_worker":"W","referenced_by":"W"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper per case is built over the same registry, and only the name a case sets is
    // forgotten.
    test_support::ForgetfulRegistryView forgetful(view);
    if (!c.team.empty()) forgetful.forget_team_after(c.team, c.lookups);
    if (!c.worker.empty()) forgetful.forget_worker_after(c.worker, c.lookups);
    expect_failure(compute_closure(forgetful, ClosureTarget::team("T")), c.failure);
  }
}

// W declares policy fail for field a. T1, the inner team, overrides it to coerce. R, the outer
// team, overrides it to default_, sets concurrency 3 and rebinds f to Q.out. The expected closure
// shows R's settings reaching the instance, and P dropping out since nothing reads it any more.
TEST(ComputeClosureTest, TeamOverridesReachTheInstance) {
  InMemoryRegistryView view;
  auto worker = worker_decl("W", {{"f", "P.out"}});
  worker.validation_policies = {{{"a", agent_proto::ValidationPolicy::fail}}};
  view.add_worker(worker);
  view.add_worker(worker_decl("P"));
  view.add_worker(worker_decl("Q"));
  auto inner = team_decl("T1", {member("W")});
  agent_proto::NodeConfigOverride coerce;
  coerce.validation_policies = {{{"a", agent_proto::ValidationPolicy::coerce}}};
  inner.config_overrides.emplace("W", coerce);
  auto outer = team_decl("R", {nested("t1", "T1")});
  agent_proto::NodeConfigOverride fallback;
  fallback.validation_policies = {{{"a", agent_proto::ValidationPolicy::default_}}};
  fallback.concurrency = 3;
  outer.config_overrides.emplace("W", fallback);
  outer.binding_overrides["W"].emplace("f", agent_proto::Binding(std::string("Q.out")));
  view.add_team(inner);
  view.add_team(outer);

  auto closure = compute_closure(view, ClosureTarget::team("R"));
  ASSERT_TRUE(closure.has_value()) << closure.error().message;
  // The overridden binding decides the dependency: Q, not P.
  EXPECT_EQ(instances_of(*closure), (std::vector<Instance>{{"Q", "Q", {}}, {"W", "W", {"R", "T1"}}}));
  // W is last because it depends on Q, and Q, listed by no team, runs at the empty scope.
  const ClosureNode& node = closure->nodes.back();
  EXPECT_EQ(node.config.concurrency, 3u);
  // The model was set by no override, so it stays unset on the merged configuration.
  EXPECT_FALSE(node.config.model.has_value());
  EXPECT_EQ(node.config.validation_policies,
            (std::map<std::string, agent_proto::ValidationPolicy>{{"a", agent_proto::ValidationPolicy::default_}}));
  // The per-instance map records the winning policy together with its source, "team:R".
  EXPECT_EQ(node.validation_policies,
            (agent_proto::ValidationPolicyMap{{"a", {agent_proto::ValidationPolicy::default_, "team:R"}}}));
}

// A few small declarations can name an exponential number of members: a team listing the same
// sub-team twice at every level, or two sub-teams that both list the next two. The walk counts
// every member it meets and stops past the bound, instead of expanding them all.
TEST(ComputeClosureTest, TeamsExpandingPastTheMemberBoundAreRefused) {
  // Fourteen levels of doubling give 2^14 = 16384 paths down to W on their own, past the 10000
  // bound before counting any team entries.
  constexpr int kLevels = 14;
  const auto level = [](int i) { return std::to_string(i); };
  InMemoryRegistryView same_path;
  InMemoryRegistryView distinct_paths;
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = level(i + 1);
    same_path.add_team(team_decl("T" + level(i), {nested("a", "T" + next), nested("b", "T" + next)}));
    // B_i and C_i each list both B_{i+1} and C_{i+1}, so no team lists the same sub-team twice,
    // yet the paths still double at every level.
    for (const std::string side : {"B", "C"}) {
      distinct_paths.add_team(team_decl(side + level(i), {nested("b", "B" + next), nested("c", "C" + next)}));
    }
  }
  same_path.add_team(team_decl("T" + level(kLevels), {member("W")}));
  distinct_paths.add_team(team_decl("B" + level(kLevels), {member("W")}));
  distinct_paths.add_team(team_decl("C" + level(kLevels), {member("W")}));
  InMemoryRegistryView flat;
  // "Bound" lists W exactly kMaxTeamMembers times and must pass, while "PastBound" has one more
  // and must fail, so the bound is inclusive; the expected message shows its value is 10000.
  flat.add_team(team_decl("Bound", std::vector<NodeRef>(kMaxTeamMembers, member("W"))));
  flat.add_team(team_decl("PastBound", std::vector<NodeRef>(kMaxTeamMembers + 1, member("W"))));
  for (InMemoryRegistryView* view : {&same_path, &distinct_paths, &flat}) view->add_worker(worker_decl("W"));

  struct Case {
    std::string_view name;
    const InMemoryRegistryView& view;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"SameSubTeamTwiceAtEveryLevel", same_path, "T0"},
      {"TwoSubTeamsListingTheNextTwo", distinct_paths, "B0"},
      {"OneMemberPastTheBound", flat, "PastBound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(compute_closure(c.view, ClosureTarget::team(c.target)),
                   {FrameworkErrorCode::DagValidationFailed,
                    "Team '" + c.target + "' lists more than 10000 members, counting those of its nested teams",
                    R"({"limit":10000,"target":")" + c.target + R"("})"});
  }
  // At the bound, the repeated W still collapses into a single instance at the team's scope.
  auto at_bound = compute_closure(flat, ClosureTarget::team("Bound"));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().message;
  EXPECT_EQ(instances_of(*at_bound), (std::vector<Instance>{{"W", "W", {"Bound"}}}));
}

// A chain of 1000 nested teams and a chain of 10000 workers bound one to the next. The test checks
// that the closure is complete and ordered end to end. The team chain holds 1000 nested entries
// and one worker, well under the member bound.
TEST(ComputeClosureTest, DeepNestingNeedsNoRecursion) {
  constexpr int kTeams = 1000;
  constexpr int kWorkers = 10000;
  InMemoryRegistryView view;
  for (int i = 0; i < kTeams; ++i) {
    std::vector<NodeRef> members;
    if (i + 1 < kTeams) {
      members.push_back(nested("n", "T" + std::to_string(i + 1)));
    } else {
      members.push_back(member("W0"));
    }
    view.add_team(team_decl("T" + std::to_string(i), std::move(members)));
  }
  view.add_worker(worker_decl("W0", {{"x", "W1.out"}}));
  // W_i reads W_{i+1}, and the last worker has no binding, so it is the deepest producer and comes
  // first in the closure.
  for (int i = 1; i < kWorkers; ++i) {
    const std::string next = "W" + std::to_string(i + 1) + ".out";
    view.add_worker(i + 1 < kWorkers ? worker_decl("W" + std::to_string(i), {{"x", next}})
                                     : worker_decl("W" + std::to_string(i)));
  }
  auto closure = compute_closure(view, ClosureTarget::team("T0"));
  ASSERT_TRUE(closure.has_value()) << closure.error().message;
  ASSERT_EQ(closure->nodes.size(), static_cast<std::size_t>(kWorkers));
  EXPECT_EQ(closure->nodes.front().worker_name, "W" + std::to_string(kWorkers - 1));
  // The chain workers other than W0 are listed by no team, so they run at the empty scope; W0 sits
  // at the innermost team, and its scope holds all 1000 team names.
  EXPECT_TRUE(closure->nodes.front().scope.empty());
  EXPECT_EQ(closure->nodes.back().worker_name, "W0");
  EXPECT_EQ(closure->nodes.back().scope.size(), static_cast<std::size_t>(kTeams));
}

}  // namespace
}  // namespace agent_dag::closure
