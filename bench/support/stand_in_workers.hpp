#pragma once

// Workers for the benchmarks of runs over the runtime's Unix socket: the declarations of no-op
// workers as a stand-in extension registers them, the names a run request lists, and the
// stand-in's answer to every call.

#include <cstddef>
#include <string>
#include <utility>

#include "agent_proto/json/json.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace quelmo_bench {

// The stand-in's answer to every call: {"v": 1} at once.
inline agent_runtime::test_support::ScriptedReply noop(const agent_proto::RequestMsg&) {
  agent_proto::Json output = agent_proto::Json::object();
  output["v"] = 1;
  return agent_runtime::test_support::ScriptedReply::result(std::move(output));
}

// `count` workers named "w0", "w1", ...; with `bound_to`, each binds its "x" to that name's "v"
// ("previous" binds each to the one before it).
inline agent_proto::Json workers(std::size_t count, const std::string& bound_to) {
  agent_proto::Json list = agent_proto::Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    agent_proto::Json extra = agent_proto::Json::object();
    if (i > 0 && !bound_to.empty()) {
      const std::string source = bound_to == "previous" ? "w" + std::to_string(i - 1) : bound_to;
      extra["bindings"] = agent_proto::Json{{"x", source + ".v"}};
    }
    list.push_back(agent_runtime::test_support::worker_json("w" + std::to_string(i), extra));
  }
  return list;
}

// The names of the declared workers, in order: a run request's "workers".
inline agent_proto::Json worker_names(const agent_proto::Json& declared) {
  agent_proto::Json names = agent_proto::Json::array();
  for (const agent_proto::Json& worker : declared) names.push_back(worker.at("name"));
  return names;
}

}  // namespace quelmo_bench
