/*
 * Tests apply_override_ladder, which starts from a worker declaration and applies, per worker
 * name, the config and binding overrides of each team named in the scope. The test cases show the
 * first scope name, R, applied after T1, so R has the last word. The result carries the config,
 * the validation policies with the source that set each one, and the merged bindings. A scope team
 * that the registry no longer holds stops the ladder with RegistryNotFound.
 */
#include "agent_dag/closure/override_ladder.hpp"

#include <gtest/gtest.h>

#include "agent_dag/closure/in_memory_registry_view.hpp"
#include "support/graph_builder.hpp"

namespace agent_dag::closure {
namespace {

using agent_proto::NodeConfigOverride;
using agent_proto::ValidationPolicy;
using test_support::team_decl;
using test_support::worker_decl;

// Builds an override that sets only the policy for field "a", leaving all other settings absent.
NodeConfigOverride policy_override(ValidationPolicy policy) {
  NodeConfigOverride o;
  o.validation_policies = {{{"a", policy}}};
  return o;
}

TEST(OverrideLadderTest, TargetTeamHasTheLastWordOnPolicies) {
  InMemoryRegistryView view;
  auto inner = team_decl("T1", {agent_proto::NodeRef(std::string("W"))});
  inner.config_overrides.emplace("W", policy_override(ValidationPolicy::coerce));
  auto outer = team_decl("R", {test_support::nested("t1", "T1")});
  outer.config_overrides.emplace("W", policy_override(ValidationPolicy::default_));
  view.add_team(inner);
  view.add_team(outer);
  auto worker = worker_decl("W");
  worker.validation_policies = {{{"a", ValidationPolicy::fail}, {"b", ValidationPolicy::drop_field}}};

  struct Case {
    std::string_view name;
    Scope scope;
    std::map<std::string, ValidationPolicy> config;
    agent_proto::ValidationPolicyMap resolved;
  };
  // Scopes list the outer team first. Field "b" is never overridden, so its policy and source stay
  // "worker:W". Field "a" takes the policy of the last team that set it, labelled "team:<name>".
  const std::vector<Case> cases = {
      {"NoTeams", {}, {{"a", ValidationPolicy::fail}, {"b", ValidationPolicy::drop_field}},
       {{"a", {ValidationPolicy::fail, "worker:W"}}, {"b", {ValidationPolicy::drop_field, "worker:W"}}}},
      {"ListingTeamOnly", {"T1"}, {{"a", ValidationPolicy::coerce}, {"b", ValidationPolicy::drop_field}},
       {{"a", {ValidationPolicy::coerce, "team:T1"}}, {"b", {ValidationPolicy::drop_field, "worker:W"}}}},
      {"TargetOverListingTeam", {"R", "T1"}, {{"a", ValidationPolicy::default_}, {"b", ValidationPolicy::drop_field}},
       {{"a", {ValidationPolicy::default_, "team:R"}}, {"b", {ValidationPolicy::drop_field, "worker:W"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_override_ladder(view, worker, c.scope);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->config.validation_policies, c.config);
    EXPECT_EQ(result->validation_policies, c.resolved);
  }
}

TEST(OverrideLadderTest, SettingsStartAbsentAndTeamsSetThem) {
  InMemoryRegistryView view;
  auto inner = team_decl("T1", {});
  NodeConfigOverride inner_override;
  inner_override.concurrency = 4;
  inner_override.timeout_ms = 100;
  inner.config_overrides.emplace("W", inner_override);
  auto outer = team_decl("R", {});
  NodeConfigOverride outer_override;
  outer_override.timeout_ms = 900;
  outer_override.retry = agent_proto::RetryPolicy{3, 50, 2.0, std::nullopt};
  outer.config_overrides.emplace("W", outer_override);
  outer.config_overrides.emplace("Other", policy_override(ValidationPolicy::coerce));
  view.add_team(inner);
  view.add_team(outer);
  auto worker = worker_decl("W");
  worker.model_preference = "small";
  worker.concurrency = 8;

  // T1's concurrency 4 replaces the worker's 8. R's timeout 900 replaces T1's 100, showing that R
  // is applied after T1. Only R sets a retry policy.
  auto result = apply_override_ladder(view, worker, {"R", "T1"});
  ASSERT_TRUE(result.has_value());
  // The worker's model preference does not fill config.model. The override keyed "Other" never
  // touches W, so validation policies stay absent and the resolved map is empty.
  EXPECT_FALSE(result->config.model.has_value());
  EXPECT_EQ(result->config.concurrency, 4u);
  EXPECT_EQ(result->config.timeout_ms, 900u);
  EXPECT_EQ(result->config.retry, outer_override.retry);
  EXPECT_FALSE(result->config.validation_policies.has_value());
  EXPECT_TRUE(result->validation_policies.empty());
}

TEST(OverrideLadderTest, BindingOverridesReplaceAndAddFields) {
  InMemoryRegistryView view;
  auto inner = team_decl("T1", {});
  inner.binding_overrides["W"] = test_support::text_bindings({{"f", "inner.f"}, {"g", "inner.g"}});
  auto outer = team_decl("R", {});
  outer.binding_overrides["W"] = test_support::text_bindings({{"g", "outer.g"}});
  outer.binding_overrides["Other"] = test_support::text_bindings({{"f", "other.f"}});
  view.add_team(inner);
  view.add_team(outer);
  auto worker = worker_decl("W", {{"f", "own.f"}, {"h", "own.h"}});

  // Bindings merge field by field. T1 replaces f and adds g, R then replaces g, and the worker's
  // own h stays, giving three fields.
  auto result = apply_override_ladder(view, worker, {"R", "T1"});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->bindings.size(), 3u);
  EXPECT_EQ(*result->bindings.at("f").text(), "inner.f");
  EXPECT_EQ(*result->bindings.at("g").text(), "outer.g");
  EXPECT_EQ(*result->bindings.at("h").text(), "own.h");
}

// R is in the registry but T1 is not. The details name the missing team and the phase.
TEST(OverrideLadderTest, MissingTeamOfTheScope) {
  InMemoryRegistryView view;
  view.add_team(team_decl("R", {}));
  auto result = apply_override_ladder(view, worker_decl("W"), {"R", "T1"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, agent_proto::FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(result.error().message, "Team 'T1' disappeared from registry during closure override resolution");
  EXPECT_EQ(result.error().details, test_support::read_json(R"({"missing_team":"T1","phase":"override_resolution"})"));
}

}  // namespace
}  // namespace agent_dag::closure
