#pragma once

// Events for the line layout tests: a fixed instant, and a run span with a node span inside it.

#include <chrono>
#include <memory>
#include <vector>

#include "agent_log/subscriber.hpp"

namespace agent_cli::logging::test_support {

// 2024-05-01T12:00:00.250Z.
inline agent_log::Timestamp fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours{12} + milliseconds{250};
}

// run {dag_id="d1"} containing node {node="a", attempt=2}; returns the inner one.
inline std::shared_ptr<const agent_log::SpanData> node_in_run() {
  auto run = std::make_shared<agent_log::SpanData>();
  run->name = "run";
  run->fields.push_back({"dag_id", std::string("d1")});
  auto node = std::make_shared<agent_log::SpanData>();
  node->name = "node";
  node->fields.push_back({"node", std::string("a")});
  node->fields.push_back({"attempt", std::int64_t{2}});
  node->parent = run;
  return node;
}

// The fields of an extension restart, one of each value type.
inline std::vector<agent_log::Field> process_fields() {
  return {{"extension", "ext"}, {"exit_code", -1}, {"attempt", 2U}, {"backoff_secs", 0.5}, {"restarting", true}};
}

inline agent_log::Event event(agent_log::Level level, std::string_view target, std::string_view message,
                              const std::vector<agent_log::Field>& fields, const agent_log::SpanData* span = nullptr) {
  return agent_log::Event{level, target, message, fields, span, fixed_time()};
}

}  // namespace agent_cli::logging::test_support
