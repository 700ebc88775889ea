/*
 * Checks how the registry finds teams that no longer fit their registered workers and bindings.
 * Most tests build a Registry through register_extension, with workers under one handle and teams
 * under another. They then compare the findings from incompatibilities_for_team,
 * check_team_health, team_incompatibilities, teams_referencing_workers or the registration
 * warnings against exact expected lists. Table cases run one by one under SCOPED_TRACE. A counting
 * view first measures how often the closure walk looks up a worker, so that a second view can make
 * that worker vanish right after the walk.
 */
#include "agent_runtime/registry/team_compatibility.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/closure/compute_closure.hpp"
#include "agent_dag/closure/in_memory_registry_view.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "registry/declarations.hpp"

namespace agent_runtime::registry {
namespace {

using agent_proto::Capabilities;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::NodeRef;
using agent_proto::TeamIncompatibility;
using agent_proto::WorkerDeclaration;
using namespace test_declarations;

// The producer every binding below reads: a number, a nested text.
WorkerDeclaration producer() {
  return worker("a", object_schema(),
                object_schema({{"score", {{"type", "number"}}},
                               {"result", object_schema({{"label", {{"type", "string"}}}})}}));
}

// A worker whose input field `q` is required, of `type`, with `bindings`.
WorkerDeclaration consumer(std::string name, std::string type, std::map<std::string, agent_proto::Binding> bindings) {
  // The second argument marks 'q' as required, and the assignment below replaces any bindings that
  // worker() set.
  auto declaration = worker(std::move(name), object_schema({{"q", {{"type", std::move(type)}}}}, {"q"}));
  declaration.bindings = std::move(bindings);
  return declaration;
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT macros only work in functions
// returning void. Workers are registered before teams, under separate handles.
Registry registry_with(std::vector<WorkerDeclaration> workers, std::vector<agent_proto::TeamDeclaration> teams) {
  Registry registry;
  Capabilities library;
  library.workers = std::move(workers);
  EXPECT_TRUE(register_extension(registry, "h-library", "library", library).has_value());
  Capabilities teams_extension;
  teams_extension.teams = std::move(teams);
  EXPECT_TRUE(register_extension(registry, "h-teams", "teams", teams_extension).has_value());
  return registry;
}

// Each expected finding reads as: subject, message, details, suggestion, scope. Team-level
// findings (a missing member, a missing sub-team, a cycle, another closure error) carry an empty
// scope, while worker-level findings carry the chain of teams leading to the worker.
TEST(TeamCompatibilityTest, FindsWhatNoLongerFits) {
  struct Case {
    std::string_view name;
    std::vector<WorkerDeclaration> workers;
    std::vector<agent_proto::TeamDeclaration> teams;
    std::vector<TeamIncompatibility> expected;  // of team "T"
  };
  const std::string unrecognized =
      "unrecognized binding expression. Expected 'agent.field', input(\"field\"), literal(value), "
      "each(\"agent.field\"), collect(\"agent\"), etc.";
  // cyclic_a binds 'x' from 'b.q' while consumer 'b' binds 'q' from 'a.score', so the bindings
  // close the loop a -> b -> a.
  auto cyclic_a = worker("a", object_schema({{"x", {{"type", "number"}}}}),
                         object_schema({{"score", {{"type", "number"}}}}));
  cyclic_a.bindings = {{"x", "b.q"}};
  // This input schema requires 'q' but gives it no properties entry, so 'q' has no declared type
  // to check against 'a.score'.
  auto undescribed = worker("w", Json{{"type", "object"}, {"required", {"q"}}});
  undescribed.bindings = {{"q", "a.score"}};
  // For example, BindingsCycle names worker 'a' only in its message, not as subject, and reports
  // under 'T'. Literal and input bindings are not checked against the field type, so a literal
  // text bound to an integer field gives no finding. In the nested case the scope is {"T", "S"},
  // outer team first.
  const std::vector<Case> cases = {
      {"Healthy", {producer(), consumer("b", "number", {{"q", "a.score"}})}, {team("T", {"a", "b"})}, {}},
      {"MissingMemberWorker",
       {producer()},
       {team("T", {"a", "ghost"})},
       {{"ghost", "Team 'T' lists member worker 'ghost' which is not registered", {},
         "Re-register 'ghost' or remove it from team 'T'", {}}}},
      {"MissingSubTeam",
       {producer()},
       {team("T", {"a", NodeRef::Team{"inner", "S"}})},
       {{"S", "Sub-team 'S' referenced by 'T' is not registered", {}, "Re-register 'S' or remove it from 'T'", {}}}},
      {"TeamMembershipCycle",
       {producer()},
       {team("T", {NodeRef::Team{"back", "U"}}), team("U", {NodeRef::Team{"again", "T"}})},
       {{"T", "Dependency cycle detected: T -> U -> T", {}, "Break the cycle or mark the closing edge with loop()", {}}}},
      {"BindingsCycle",
       {cyclic_a, consumer("b", "number", {{"q", "a.score"}})},
       {team("T", {"a", "b"})},
       {{"T", "Dependency cycle detected: a -> b -> a", {}, "Break the cycle or mark the closing edge with loop()",
         {}}}},
      {"OtherClosureErrorGivesItsMessage",
       {consumer("w", "number", {{"q", "agent"}})},
       {team("T", {"w"})},
       {{"T", "Binding for field 'q': [BindingParseError] Failed to parse binding expression 'agent': " + unrecognized,
         {}, "Resolve the structural issue and re-run the health check", {}}}},
      {"RequiredFieldWithoutBinding",
       {consumer("w", "string", {})},
       {team("T", {"w"})},
       {{"w", "New required field 'q' added to input schema", {"No binding provides 'q'"},
         "Add a binding for 'q' or make the field optional", {"T"}}}},
      {"SourceFieldGone",
       {producer(), consumer("b", "string", {{"q", "a.result.gone"}})},
       {team("T", {"a", "b"})},
       {{"b", "Source field 'result.gone' no longer exists in 'a' output schema",
         {"Field 'q' is bound from 'a.result.gone'"}, "Update 'a' to re-expose the field or rebind 'q'", {"T"}}}},
      {"TypeMismatch",
       {producer(), consumer("b", "integer", {{"q", "a.score"}})},
       {team("T", {"a", "b"})},
       {{"b", "Type mismatch on 'q': Numeric narrowing: not every number is an integer", {"'q' is bound from 'a.score'"},
         "Widen 'q' to accept number or update 'a' to produce integer", {"T"}}}},
      {"NestedPathThatFits", {producer(), consumer("b", "string", {{"q", "a.result.label"}})}, {team("T", {"a", "b"})}, {}},
      {"FindingsOfANestedMemberCarryItsScope",
       {consumer("w", "string", {})},
       {team("T", {NodeRef::Team{"inner", "S"}}), team("S", {"w"})},
       {{"w", "New required field 'q' added to input schema", {"No binding provides 'q'"},
         "Add a binding for 'q' or make the field optional", {"T", "S"}}}},
      {"BindingsOtherThanFieldReferencesArePassedOver",
       {consumer("w", "integer", {{"q", "literal(\"text\")"}}), consumer("v", "integer", {{"q", "input(q)"}})},
       {team("T", {"w", "v"})},
       {}},
      {"RequiredFieldTheInputSchemaDoesNotDescribe", {producer(), undescribed}, {team("T", {"a", "w"})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case keeps declarations from one case out of the next.
    const Registry registry = registry_with(c.workers, c.teams);
    // Both entry points must agree: the report lists the same findings and is healthy exactly when
    // there are none.
    EXPECT_EQ(registry.incompatibilities_for_team("T"), c.expected);
    const auto report = registry.check_team_health("T");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->team, "T");
    EXPECT_EQ(report->healthy, c.expected.empty());
    EXPECT_EQ(report->incompatibilities, c.expected);
  }
}

// The two entry points differ on an unknown name: the findings list is simply empty, while the
// health check fails with a non-retryable RegistryNotFound error that carries the team name.
TEST(TeamCompatibilityTest, AnUnknownTeamHasNoFindingsAndNoHealthReport) {
  const Registry registry = registry_with({producer()}, {});
  EXPECT_EQ(registry.incompatibilities_for_team("nope"), std::vector<TeamIncompatibility>{});
  const auto report = registry.check_team_health("nope");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(report.error().message, "Team 'nope' is not registered");
  EXPECT_EQ(report.error().details, (Json{{"team", "nope"}}));
  EXPECT_FALSE(report.error().retryable);
}

// A view over fixed declarations that stops answering for one worker once it has answered a
// given number of lookups of it: the worker leaves the registry right after the closure walk.
class WorkerLeavesView final : public agent_dag::closure::RegistryView {
 public:
  // Only lookups of `leaving` count against the budget; every other name is always passed through
  // to `declarations`.
  WorkerLeavesView(const agent_dag::closure::InMemoryRegistryView& declarations, std::string leaving,
                   std::size_t lookups_before_leaving)
      : declarations_(declarations), leaving_(std::move(leaving)), lookups_left_(lookups_before_leaving) {}

  // The counters are mutable because the overridden get_worker is const. With a budget of 3,
  // lookups one to three of `leaving` are answered and every later one returns nullopt.
  std::optional<WorkerDeclaration> get_worker(std::string_view name) const override {
    if (name == leaving_) {
      // Refused lookups are counted too, so lookups() is the total number of times `leaving` was
      // asked for.
      ++lookups_;
      if (lookups_left_ == 0) return std::nullopt;
      --lookups_left_;
    }
    return declarations_.get_worker(name);
  }
  std::optional<agent_proto::TeamDeclaration> get_team(std::string_view name) const override {
    return declarations_.get_team(name);
  }
  std::size_t lookups() const { return lookups_; }

 private:
  // Held by reference, so the declarations must outlive the view; the test declares them before
  // its loop.
  const agent_dag::closure::InMemoryRegistryView& declarations_;
  std::string leaving_;
  mutable std::size_t lookups_left_;
  mutable std::size_t lookups_ = 0;
};

// First a view with an unlimited budget runs compute_closure and records how often it asks for the
// leaving worker. Then a view whose budget is exactly that count answers the closure walk in full
// and refuses every later lookup made by the compatibility check. This relies on the closure walk
// looking the worker up the same number of times on each run.
TEST(TeamCompatibilityTest, AWorkerThatLeavesAfterTheClosureWalkIsReported) {
  struct Case {
    std::string_view name;
    std::string leaving;
    std::vector<TeamIncompatibility> expected;
  };
  // When producer 'a' leaves, two findings are expected: its own deregistration, and a second one
  // against 'b', whose binding reads from 'a'.
  const std::vector<Case> cases = {
      {"TheMemberItself",
       "b",
       {{"b", "Worker deregistered between closure walk and health check", {}, "Re-register 'b'", {"T"}}}},
      {"TheSourceOfABinding",
       "a",
       {{"a", "Worker deregistered between closure walk and health check", {}, "Re-register 'a'", {"T"}},
        {"b", "Binding source worker 'a' is no longer registered", {"Field 'q' is bound from 'a.score'"},
         "Re-register 'a' or rewrite the binding", {"T"}}}},
  };
  agent_dag::closure::InMemoryRegistryView declarations;
  declarations.add_worker(producer());
  declarations.add_worker(consumer("b", "number", {{"q", "a.score"}}));
  declarations.add_team(team("T", {"a", "b"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // How many times the closure walk itself looks the worker up.
    const WorkerLeavesView counting(declarations, c.leaving, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(agent_dag::closure::compute_closure(counting, agent_dag::closure::ClosureTarget::team("T")).has_value());
    // The budget equals the counted lookups, so the refusal begins with the first lookup after the
    // walk.
    const WorkerLeavesView leaves(declarations, c.leaving, counting.lookups());
    EXPECT_EQ(team_incompatibilities(leaves, "T"), c.expected);
  }
}

// Only direct membership counts: 'nested' reaches 'a' only through sub-team 'direct' and is not
// returned, while 'also' is returned even though its other member 'x' is not registered.
TEST(TeamCompatibilityTest, TeamsReferencingWorkersListOnlyDirectMembers) {
  const Registry registry = registry_with(
      {producer()}, {team("direct", {"a"}), team("also", {"x", "a"}), team("nested", {NodeRef::Team{"inner", "direct"}}),
                     team("other", {"y"})});
  auto teams = registry.teams_referencing_workers({"a"});
  // The result order is not relied on, so it is sorted before comparing.
  std::sort(teams.begin(), teams.end());
  EXPECT_EQ(teams, (std::vector<std::string>{"also", "direct"}));
  // An empty name list and a name no team lists both give an empty result.
  EXPECT_EQ(registry.teams_referencing_workers({}), std::vector<std::string>{});
  EXPECT_EQ(registry.teams_referencing_workers({"z"}), std::vector<std::string>{});
}

// A worker used by two teams, one of them broken: registering it warns of the broken one only.
TEST(TeamCompatibilityTest, RegistrationWarnsOfTheBrokenTeamOnly) {
  // Teams are registered before their worker, so registering 'w' afterwards checks both teams that
  // list it.
  Registry registry;
  Capabilities teams_extension;
  teams_extension.teams = {team("fits", {"w"}), team("broken", {"w", "ghost"})};
  ASSERT_TRUE(register_extension(registry, "h-teams", "teams", teams_extension).has_value());
  Capabilities library;
  library.workers = {worker("w")};
  const auto warnings = register_extension(registry, "h-library", "library", library);
  ASSERT_TRUE(warnings.has_value());
  // Each warning pairs a team with its findings; 'fits' has no findings and so gets no entry.
  const std::vector<SchemaWarning> expected = {
      {"broken",
       {{"ghost", "Team 'broken' lists member worker 'ghost' which is not registered", {},
         "Re-register 'ghost' or remove it from team 'broken'", {}}}}};
  EXPECT_EQ(*warnings, expected);
  // The warnings are stored under the handle whose registration raised them.
  EXPECT_EQ(registry.schema_warnings_for_handle("h-library"), expected);
  EXPECT_EQ(registry.schema_warnings_for_handle("h-teams"), std::vector<SchemaWarning>{});  // declares no worker
  // An unknown handle gives an empty list, not an error.
  EXPECT_EQ(registry.schema_warnings_for_handle("h-unknown"), std::vector<SchemaWarning>{});
}

}  // namespace
}  // namespace agent_runtime::registry
