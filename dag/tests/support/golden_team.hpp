#pragma once

// The team the rendering goldens draw, built the way the team visualisation builds a graph: the
// closure of team "Research", one declaration copy per instance renamed to its instance id, the
// graph derived from those, worker names, validation policies and scopes set on the nodes.
//
// Research lists Plan, Fetch (fanned out over Plan's topics), Gather (collecting Fetch's
// summaries) and the nested team Review. Review lists Draft (reading Plan's outline), Critic
// (conditional, reading Draft) and Gather again, which Review rebinds to Critic's feedback, so
// Gather has two instances. Draft and Critic form a loop.

#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/closure/apply_scope.hpp"
#include "agent_dag/closure/compute_closure.hpp"
#include "agent_dag/closure/in_memory_registry_view.hpp"
#include "agent_dag/derive/derive_dag.hpp"
#include "support/graph_builder.hpp"

namespace agent_dag::test_support {

inline closure::InMemoryRegistryView golden_registry() {
  closure::InMemoryRegistryView view;
  auto plan = worker_decl("Plan");
  plan.input_schema = read_json(R"({"type":"object","properties":{"question":{"type":"string"}},"required":["question"]})");
  plan.output_schema = read_json(
      R"({"type":"object","properties":{"topics":{"type":"array","items":{"type":"string"}},"outline":{"type":"string"}}})");
  plan.validation_policies = {{{"question", agent_proto::ValidationPolicy::coerce}}};
  view.add_worker(plan);

  auto fetch = worker_decl("Fetch", {{"topic", "each(\"Plan.topics\")"}});
  fetch.input_schema = read_json(R"({"type":"object","properties":{"topic":{"type":"string"}}})");
  fetch.output_schema = read_json(R"({"type":"object","properties":{"summary":{"type":"string"}}})");
  view.add_worker(fetch);

  view.add_worker(worker_decl("Gather", {{"notes", "collect(\"Fetch.summary\")"}}));

  auto draft = worker_decl("Draft", {{"outline", "Plan.outline"}, {"feedback", "loop(\"Critic.feedback\")"}});
  draft.model_preference = "large";
  view.add_worker(draft);

  auto critic = worker_decl("Critic", {{"text", "Draft.text"}});
  critic.conditions = agent_proto::Condition{"Draft.text exists"};
  critic.skills_required = {"review"};
  view.add_worker(critic);

  auto research = team_decl("Research", {agent_proto::NodeRef(std::string("Plan")), agent_proto::NodeRef(std::string("Fetch")),
                                         agent_proto::NodeRef(std::string("Gather")), nested("review", "Review")});
  agent_proto::NodeConfigOverride fetch_override;
  fetch_override.retry = agent_proto::RetryPolicy{3, 500, 1.5, std::nullopt};
  fetch_override.timeout_ms = 30000;
  fetch_override.concurrency = 4;
  research.config_overrides.emplace("Fetch", fetch_override);
  view.add_team(research);

  auto review = team_decl("Review", {agent_proto::NodeRef(std::string("Draft")), agent_proto::NodeRef(std::string("Critic")),
                                     agent_proto::NodeRef(std::string("Gather"))});
  review.binding_overrides["Gather"] = text_bindings({{"notes", "Critic.feedback"}});
  view.add_team(review);
  return view;
}

// The graph of team "Research", or an empty graph and a test failure.
inline graph::DagGraph golden_graph() {
  const closure::InMemoryRegistryView view = golden_registry();
  auto team_closure = closure::compute_closure(view, closure::ClosureTarget::team("Research"));
  if (!team_closure) {
    ADD_FAILURE() << team_closure.error().message;
    return graph::DagGraph();
  }
  std::vector<agent_proto::WorkerDeclaration> declarations;
  derive::BindingOverrides bindings;
  derive::NodeOverrides overrides;
  for (const closure::ClosureNode& node : team_closure->nodes) {
    auto declaration = *view.get_worker(node.worker_name);
    declaration.name = node.instance_id;
    declaration.bindings.clear();
    declarations.push_back(std::move(declaration));
    bindings[node.instance_id] = node.bindings;
    overrides[node.instance_id] = node.config;
  }
  agent_proto::LoopConfig loop;
  loop.between = {"Draft", "Critic"};
  loop.condition = "Critic.approved == true";
  loop.max_iterations = 3;
  const std::vector<agent_proto::LoopConfig> loops = {loop};
  auto graph = derive::derive_dag_with(declarations, bindings, loops, overrides);
  if (!graph) {
    ADD_FAILURE() << graph.error().message;
    return graph::DagGraph();
  }
  for (const closure::ClosureNode& node : team_closure->nodes) {
    if (node.instance_id != node.worker_name) graph->set_node_worker_name(node.instance_id, node.worker_name);
    if (!node.validation_policies.empty()) graph->set_node_validation_policies(node.instance_id, node.validation_policies);
  }
  closure::apply_scope_to_graph(*graph, *team_closure);
  return std::move(*graph);
}

}  // namespace agent_dag::test_support
