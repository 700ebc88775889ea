#pragma once

// A crowded registry for the benchmarks that measure how a request's cost grows with what other
// extensions declare: 100 extensions, each with 20 workers whose input and output schemas have
// 10 properties, registered under handles of no connection, so that only the registry sees them.

#include <string>
#include <utility>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/workflow_declarations.hpp"

namespace quelmo_bench {

// The declarations of the crowd's extension number `extension`.
inline agent_proto::Capabilities crowded_capabilities(int extension) {
  using agent_proto::Json;
  Json properties = Json::object();
  for (int p = 0; p < 10; ++p) properties["field_" + std::to_string(p)] = Json{{"type", "string"}, {"maxLength", 64}};
  const Json schema{{"type", "object"}, {"properties", properties}, {"required", Json::array({"field_0"})}};
  Json workers = Json::array();
  for (int w = 0; w < 20; ++w) {
    workers.push_back(agent_runtime::test_support::worker_json(
        "w-" + std::to_string(extension) + "-" + std::to_string(w),
        Json{{"input_schema", schema}, {"output_schema", schema}}));
  }
  auto capabilities = agent_proto::encoding::from_json<agent_proto::Capabilities>(Json{{"workers", workers}});
  return capabilities ? std::move(*capabilities) : agent_proto::Capabilities{};
}

// Registers the crowd ("crowd-0" ... "crowd-99") with `server`'s registry; false when one was
// refused.
inline bool crowd(const agent_runtime::server::RuntimeServer& server) {
  agent_runtime::registry::Registry registry = server.registry();
  for (int i = 0; i < 100; ++i) {
    auto registered = registry.register_with_handle("crowd-" + std::to_string(i), "crowd-" + std::to_string(i), "1.0",
                                                    crowded_capabilities(i), agent_proto::Permissions{}, std::nullopt,
                                                    agent_auth::scope::Scope::admin);
    if (!registered) return false;
  }
  return true;
}

}  // namespace quelmo_bench
