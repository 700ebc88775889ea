#pragma once

// Readers of a Response's result or error for the socket tests of workflow runs, with the
// declarations they register, the scripts by which the stand-in extension answers their workers,
// and a bounded wait for a condition that another thread brings about.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "support/eventually.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::test_support {

// The result of a Response that must carry one; null (with a test failure) otherwise.
inline agent_proto::Json result_of(const std::optional<agent_proto::ResponseMsg>& response) {
  EXPECT_TRUE(response.has_value()) << "no response";
  if (!response) return nullptr;
  EXPECT_FALSE(response->error.has_value()) << response->error->text();
  if (response->error || !response->result) return nullptr;
  return *response->result;
}

// The error of a Response that must carry one; an empty error (with a test failure) otherwise.
inline agent_proto::FrameworkError error_of(const std::optional<agent_proto::ResponseMsg>& response) {
  EXPECT_TRUE(response.has_value()) << "no response";
  if (!response) return {};
  EXPECT_TRUE(response->error.has_value()) << (response->result ? agent_proto::json::dump(*response->result) : "");
  return response->error.value_or(agent_proto::FrameworkError{});
}

// The "total_cost" of a run that spent nothing, as the client reads it.
inline constexpr std::string_view kZeroCost =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0})";

// How the stand-in answers one worker, given the call's input.
using WorkerAnswer = std::function<ScriptedReply(const agent_proto::Json&)>;

// A script that answers each worker by name; a worker without an entry echoes its input.
inline ReplyScript by_worker(std::map<std::string, WorkerAnswer> answers) {
  return [answers = std::move(answers)](const agent_proto::RequestMsg& request) {
    const std::string worker = request.params.value("worker_name", "");
    const auto it = answers.find(worker);
    if (it == answers.end()) return ScriptedReply::result(request.params.value("input", agent_proto::Json()));
    return it->second(request.params.value("input", agent_proto::Json()));
  };
}

// Answers `value` at once.
inline WorkerAnswer returns(agent_proto::Json value) {
  return [value = std::move(value)](const agent_proto::Json&) { return ScriptedReply::result(value); };
}

// Answers `value` when the test releases the held replies.
inline WorkerAnswer holds(agent_proto::Json value) {
  return [value = std::move(value)](const agent_proto::Json&) { return ScriptedReply::held(value); };
}

// The names of the workers the extension was asked for, in order.
inline std::vector<std::string> called(const ScriptedStandIn& extension) {
  std::vector<std::string> names;
  for (const auto& request : extension.requests()) names.push_back(request.params.value("worker_name", ""));
  return names;
}

}  // namespace agent_runtime::test_support
