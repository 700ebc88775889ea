#pragma once

// Declarations of workers and teams as an extension registers them (JSON), and the server that
// the socket tests and benchmarks of workflow runs use (a default organisation, any
// configuration). Free of the test framework, so benchmarks use it too.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::test_support {

// A worker declaration named `name` with empty schemas, and the members of `extra` over it.
inline agent_proto::Json worker_json(std::string_view name, const agent_proto::Json& extra = agent_proto::Json::object()) {
  agent_proto::Json worker = agent_proto::Json::object();
  worker["name"] = std::string(name);
  worker["description"] = "test worker";
  worker["input_schema"] = agent_proto::Json::object();
  worker["output_schema"] = agent_proto::Json::object();
  for (const auto& [key, value] : extra.items()) worker[key] = value;
  return worker;
}

// An object schema of `values` JSON values in all, itself included: optional properties "p0",
// "p1", ... that accept anything. Past agent_proto::schema::kCostlySchemaValues the runtime
// compiles it on its CPU pool.
inline agent_proto::Json schema_of_values(std::size_t values) {
  agent_proto::Json properties = agent_proto::Json::object();
  for (std::size_t i = 0; i + 2 < values; ++i) properties["p" + std::to_string(i)] = agent_proto::Json::object();
  return agent_proto::Json{{"properties", std::move(properties)}};
}

// A team declaration named `name` over `nodes` (worker names, or {"id", "team"} objects for nested
// teams), entered at the first member and left at the last (by worker name or member id), with the
// members of `extra` over it.
inline agent_proto::Json team_json(std::string_view name, const agent_proto::Json& nodes,
                                   const agent_proto::Json& extra = agent_proto::Json::object()) {
  auto member = [](const agent_proto::Json& node) {
    return node.is_string() ? node.get<std::string>() : node.at("id").get<std::string>();
  };
  agent_proto::Json team = agent_proto::Json::object();
  team["name"] = std::string(name);
  team["description"] = "test team";
  team["input_schema"] = agent_proto::Json::object();
  team["output_schema"] = agent_proto::Json::object();
  team["nodes"] = nodes;
  team["entry"] = member(nodes.front());
  team["exit"] = member(nodes.back());
  for (const auto& [key, value] : extra.items()) team[key] = value;
  return team;
}

// A nested-team member of a team: {"id", "team"}.
inline agent_proto::Json nested_team(std::string_view id, std::string_view team) {
  agent_proto::Json member = agent_proto::Json::object();
  member["id"] = std::string(id);
  member["team"] = std::string(team);
  return member;
}

// Capabilities holding `workers` and `teams`.
inline agent_proto::Json capabilities_json(agent_proto::Json workers,
                                           agent_proto::Json teams = agent_proto::Json::array()) {
  agent_proto::Json capabilities = agent_proto::Json::object();
  capabilities["workers"] = std::move(workers);
  capabilities["teams"] = std::move(teams);
  return capabilities;
}

// Servers for the socket tests of runs: the test configuration with the default organisation
// "single-tenant".
class WorkflowServers {
 public:
  server::RuntimeServer build(config::RuntimeConfig config = ServerBuilder::base_config()) const {
    return builder_.build(std::move(config)).with_default_org_id("single-tenant");
  }
  const ServerBuilder& builder() const { return builder_; }

 private:
  ServerBuilder builder_;
};

}  // namespace agent_runtime::test_support
