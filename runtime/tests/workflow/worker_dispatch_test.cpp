// Worker dispatch over a real Unix socket: a client sends "worker.dispatch", the runtime checks
// the call and sends it to a stand-in extension that answers by script.

#include "agent_runtime/workflow/worker_dispatch.hpp"

#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/schema/validator.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::SocketRuntime;
using test_support::StandInExtension;

// The line of the dispatch counter for `worker` in the metrics text, or "" when there is none.
std::string dispatch_count_line(const server::RuntimeServer& server, std::string_view worker) {
  // Renders the whole metrics text and finds the first line for this worker's dispatch counter.
  // The prefix ends in `"} `, so worker "w" cannot match a line for "wx". The line is cut at its
  // newline; on the last line, find gives npos and substr takes the rest. For example, "ghost"
  // gives the counter line ending in ` 1`.
  const std::string text = server.metrics().render();
  const std::string prefix = R"(quelmo_worker_dispatches_total{worker=")" + std::string(worker) + R"("} )";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

// A runtime whose stand-in extension serves one worker by script, with a registered client.
class WorkerDispatchTest : public ::testing::Test {
 protected:
  // Rebuilds everything, so each call starts from a fresh runtime and an empty request log.
  // Teardown runs client, then extension, then runtime, so connections close before the runtime
  // they use. EXPECT rather than ASSERT is used, so a failed registration does not stop the test.
  void serve(const Json& worker, test_support::ReplyScript script, const Json& permissions = Json::object(),
             config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    client_.reset();
    extension_.reset();
    runtime_.reset();
    runtime_.emplace(servers_.build(std::move(config)));
    extension_.emplace(runtime_->socket_path(), "ext", test_support::capabilities_json(Json::array({worker})),
                       std::move(script), permissions);
    client_.emplace(runtime_->socket_path());
    EXPECT_TRUE(client_->register_client("client"));
  }
  // Sends a "worker.dispatch" call with params given as JSON text, through the registered client.
  std::optional<agent_proto::ResponseMsg> dispatch(std::string_view params) {
    return client_->call("worker.dispatch", parsed(params));
  }
  // The connection handle of the extension that serves worker "w".
  std::string handle() const { return runtime_->server().registry().get_worker_provider("w").value_or("none"); }

  // Same ownership layout as the visualize fixture. These are destroyed in reverse order: client,
  // extension, runtime, servers.
  test_support::WorkflowServers servers_;
  std::optional<SocketRuntime> runtime_;
  std::optional<ScriptedStandIn> extension_;
  std::optional<StandInExtension> client_;
};

// One table drives every dispatch outcome. Each case rebuilds the runtime with its own worker
// fields, permissions and scripted reply.
TEST_F(WorkerDispatchTest, EveryOutcomeOfADispatch) {
  struct Case {
    std::string_view name;
    Json worker_extra;
    Json permissions;
    ScriptedReply reply;
    Json params;
    // The answer: a result, or an error's code and message (and retryable flag).
    std::optional<Json> result;
    // For result cases the code is unused, and `ok` below only fills the slot.
    FrameworkErrorCode code = FrameworkErrorCode::InternalError;
    std::string message;
    bool retryable = false;
    // How many requests reached the extension, and the parameters of the first.
    std::size_t sent = 1;
    std::optional<Json> sent_params;
  };
  // This schema requires a string "x", so an empty input object fails it.
  const Json object_with_x = parsed(R"({"type":"object","required":["x"],"properties":{"x":{"type":"string"}}})");
  // Paired with a "coerce" policy on "n", this schema decides whether "5" becomes 5.
  const Json integer_n = parsed(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  const auto none = std::nullopt;
  const auto ok = FrameworkErrorCode::InternalError;
  // Cases shown here: a missing input is sent as {}, but a null input stays null; an empty reply
  // becomes a null result. A schema or permission refusal sends nothing, and the schema is checked
  // first. An extension error keeps its code, message and retryable flag. Output is coerced only
  // without a dag_id. An empty dag_id is forwarded, but a non-string one is dropped. Output
  // failing its schema is refused after sending. A non-string worker_name is WorkerNotFound.
  std::vector<Case> cases = {
      {"Result", {}, Json::object(), ScriptedReply::result(parsed(R"({"ok":true})")),
       parsed(R"({"worker_name":"w","input":{"q":1}})"), parsed(R"({"ok":true})"), ok, "", false, 1,
       parsed(R"({"input":{"q":1},"worker_name":"w"})")},
      {"InputAbsentIsAnEmptyObject", {}, Json::object(), ScriptedReply::result(1), parsed(R"({"worker_name":"w"})"),
       Json(1), ok, "", false, 1, parsed(R"({"input":{},"worker_name":"w"})")},
      {"InputNullIsKept", {}, Json::object(), ScriptedReply::result(1), parsed(R"({"worker_name":"w","input":null})"),
       Json(1), ok, "", false, 1, parsed(R"({"input":null,"worker_name":"w"})")},
      {"NoResultIsNull", {}, Json::object(), ScriptedReply::empty(), parsed(R"({"worker_name":"w"})"), Json(nullptr),
       ok, "", false, 1, none},
      {"SchemaRefusalSendsNothing", Json{{"input_schema", object_with_x}}, Json::object(), ScriptedReply::result(1),
       parsed(R"({"worker_name":"w","input":{}})"), none, FrameworkErrorCode::WorkerInputValidationFailed,
       "Validation failed for worker 'w' at dispatch", false, 0, none},
      {"PermissionRefusal", {}, parsed(R"({"fs_paths":["/srv/allowed/**"]})"), ScriptedReply::result(1),
       parsed(R"({"worker_name":"w","input":{"path":"/etc/passwd"}})"), none,
       FrameworkErrorCode::WorkerPermissionDenied, "worker.w references fs_path '/etc/passwd' outside declared permissions",
       false, 0, none},
      {"SchemaRefusalComesBeforePermissions", Json{{"input_schema", object_with_x}},
       parsed(R"({"fs_paths":["/srv/allowed/**"]})"), ScriptedReply::result(1),
       parsed(R"({"worker_name":"w","input":{"path":"/etc/passwd"}})"), none,
       FrameworkErrorCode::WorkerInputValidationFailed, "Validation failed for worker 'w' at dispatch", false, 0, none},
      {"ExtensionErrorKeepsItsFlag", {}, Json::object(),
       ScriptedReply::error(parsed(R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":true})")),
       parsed(R"({"worker_name":"w"})"), none, FrameworkErrorCode::WorkerExecutionError, "boom", true, 1, none},
      {"OutputCoercedWithoutARunId", Json{{"output_schema", integer_n}, {"validation_policies", {{"n", "coerce"}}}},
       Json::object(), ScriptedReply::result(parsed(R"({"n":"5"})")), parsed(R"({"worker_name":"w"})"),
       parsed(R"({"n":5})"), ok, "", false, 1, parsed(R"({"input":{},"worker_name":"w"})")},
      {"OutputUnchangedWithARunId", Json{{"output_schema", integer_n}, {"validation_policies", {{"n", "coerce"}}}},
       Json::object(), ScriptedReply::result(parsed(R"({"n":"5"})")), parsed(R"({"worker_name":"w","dag_id":"run-1"})"),
       parsed(R"({"n":"5"})"), ok, "", false, 1, parsed(R"({"dag_id":"run-1","input":{},"worker_name":"w"})")},
      {"EmptyRunIdIsForwarded", {}, Json::object(), ScriptedReply::result(1),
       parsed(R"({"worker_name":"w","dag_id":""})"), Json(1), ok, "", false, 1,
       parsed(R"({"dag_id":"","input":{},"worker_name":"w"})")},
      {"RunIdOfAnotherTypeIsIgnored", {}, Json::object(), ScriptedReply::result(1),
       parsed(R"({"worker_name":"w","dag_id":7})"), Json(1), ok, "", false, 1,
       parsed(R"({"input":{},"worker_name":"w"})")},
      {"OutputFailingItsSchema", Json{{"output_schema", integer_n}}, Json::object(),
       ScriptedReply::result(parsed(R"({"n":"5"})")), parsed(R"({"worker_name":"w"})"), none,
       FrameworkErrorCode::WorkerOutputValidationFailed, "Validation failed for worker 'w' at output", false, 1, none},
      {"MissingWorkerName", {}, Json::object(), ScriptedReply::result(1), parsed(R"({"worker_name":5})"), none,
       FrameworkErrorCode::WorkerNotFound, "Missing 'worker_name' parameter", false, 0, none},
  };
  // The script captures the reply by copy, so each call of it returns the same case reply.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(test_support::worker_json("w", c.worker_extra),
          [reply = c.reply](const agent_proto::RequestMsg&) { return reply; }, c.permissions);
    const auto response = client_->call("worker.dispatch", c.params);
    // On a mismatch, the actual result is dumped.
    if (c.result) {
      EXPECT_TRUE(agent_proto::json::exact_equal(test_support::result_of(response), *c.result))
          << agent_proto::json::dump(test_support::result_of(response));
    } else {
      const auto error = test_support::error_of(response);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(error.retryable, c.retryable);
    }
    // Every request the extension received for this case, in arrival order.
    const auto requests = extension_->requests();
    // An ASSERT here keeps front() from touching an empty log.
    ASSERT_EQ(requests.size(), c.sent);
    if (c.sent_params) {
      EXPECT_EQ(requests.front().method, "worker.dispatch");
      // Checks the exact params forwarded to the extension, including defaults such as "input":
      // {}.
      EXPECT_TRUE(agent_proto::json::exact_equal(requests.front().params, *c.sent_params))
          << agent_proto::json::dump(requests.front().params);
    }
  }
}

// The refusal's details name the worker, the check point "dispatch", and one error at JSON Pointer
// "/x".
TEST_F(WorkerDispatchTest, ARefusedInputNamesItsViolations) {
  serve(test_support::worker_json(
            "w", Json{{"input_schema", parsed(R"({"type":"object","properties":{"x":{"type":"string"}}})")}}),
        [](const agent_proto::RequestMsg&) { return ScriptedReply::result(1); });
  const auto error = test_support::error_of(dispatch(R"({"worker_name":"w","input":{"x":3}})"));
  ASSERT_TRUE(error.details.has_value());
  EXPECT_EQ((*error.details)["worker"], "w");
  EXPECT_EQ((*error.details)["validation_point"], "dispatch");
  ASSERT_EQ((*error.details)["errors"].size(), 1U);
  EXPECT_EQ((*error.details)["errors"][0]["path"], "/x");
}

// An unknown worker is still counted, under the name requested: the counter reads 1. Nothing
// reaches the extension.
TEST_F(WorkerDispatchTest, AnUnknownWorkerIsCountedAndNotFound) {
  serve(test_support::worker_json("w"), [](const agent_proto::RequestMsg&) { return ScriptedReply::result(1); });
  const auto error = test_support::error_of(dispatch(R"({"worker_name":"ghost"})"));
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerNotFound);
  EXPECT_EQ(error.message, "Worker 'ghost' not found in registry");
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(dispatch_count_line(runtime_->server(), "ghost"), R"(quelmo_worker_dispatches_total{worker="ghost"} 1)");
  EXPECT_TRUE(extension_->requests().empty());
}

TEST_F(WorkerDispatchTest, ATimeOutIgnoresTheLateReply) {
  // Short enough that the held first reply outlasts the request.
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.timeouts.router_request_ms = 100;
  // Shared, so every copy of the script counts the same calls. The first call is held back; later
  // calls answer "fresh".
  auto calls = std::make_shared<std::atomic<int>>(0);
  serve(
      test_support::worker_json("w"),
      [calls](const agent_proto::RequestMsg&) {
        return ++*calls == 1 ? ScriptedReply::held(Json("late")) : ScriptedReply::result("fresh");
      },
      Json::object(), std::move(config));

  const auto error = test_support::error_of(dispatch(R"({"worker_name":"w"})"));
  // The message names the extension's connection handle and the configured 100ms.
  EXPECT_EQ(error.code, FrameworkErrorCode::ToolTimeout);
  EXPECT_EQ(error.message, "Request to '" + handle() + "' timed out after 100ms");
  // The timed-out request no longer counts as pending.
  EXPECT_EQ(runtime_->server().router().pending_count(), 0U);

  // The late reply comes after the time-out; the next call still gets its own answer.
  extension_->release_held();
  // The released "late" reply is not matched to this new request, which gets "fresh".
  EXPECT_EQ(test_support::result_of(dispatch(R"({"worker_name":"w"})")), "fresh");
  EXPECT_EQ(runtime_->server().router().pending_count(), 0U);
}

TEST_F(WorkerDispatchTest, AnExtensionThatLeavesFailsTheCall) {
  serve(test_support::worker_json("w"), [](const agent_proto::RequestMsg&) { return ScriptedReply::disconnect(); });
  // The handle is read before the call. Once the extension leaves, the registry may no longer name
  // a provider, and handle() would give "none".
  const std::string owner = handle();
  const auto error = test_support::error_of(dispatch(R"({"worker_name":"w"})"));
  EXPECT_EQ(error.code, FrameworkErrorCode::InternalError);
  EXPECT_EQ(error.message, "Extension '" + owner + "' is not connected");
}

// Fifty requests are sent without waiting. Each reply echoes its input after 1 ms, and replies are
// matched by id, so request i must get i back. The extension must see all 50 but never more than
// one at a time.
TEST_F(WorkerDispatchTest, ConcurrencyOneSerialisesFiftyCallers) {
  serve(test_support::worker_json("w", Json{{"concurrency", 1}}), [](const agent_proto::RequestMsg& request) {
    return ScriptedReply::delayed(request.params.at("input"), std::chrono::milliseconds(1));
  });
  StandInExtension& client = *client_;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    Json params = Json::object();
    params["worker_name"] = "w";
    params["input"] = i;
    ids.push_back(client.request("worker.dispatch", params));
  }
  const auto replies = client.receive_replies(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto response = StandInExtension::response_of(replies.at(ids[i]));
    EXPECT_EQ(test_support::result_of(response), Json(static_cast<int>(i)));
  }
  EXPECT_EQ(extension_->requests().size(), 50U);
  EXPECT_EQ(extension_->max_in_flight(), 1U);
}

// A worker's schemas compile once, when it is registered: calls of it, with a run id or without
// (its output policies applied), and runs of it compile none, however many there are.
TEST_F(WorkerDispatchTest, SchemasCompileOnceWhenTheWorkerIsRegistered) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view params;
    Json result;
  };
  const std::vector<Case> cases = {
      {"DispatchOutsideARun", "worker.dispatch", R"({"worker_name":"w","input":{"x":"a"}})", parsed(R"({"n":5})")},
      {"DispatchInARun", "worker.dispatch", R"({"worker_name":"w","input":{"x":"a"},"dag_id":"run-1"})",
       parsed(R"({"n":"5"})")},
      {"WorkflowRun", "workflow.run", R"({"workers":["w"],"input":{"x":"a"}})", Json("completed")},
  };
  const Json worker = test_support::worker_json(
      "w", Json{{"input_schema", parsed(R"({"type":"object","required":["x"],"properties":{"x":{"type":"string"}}})")},
                {"output_schema", parsed(R"({"type":"object","properties":{"n":{"type":"integer"}}})")},
                {"validation_policies", {{"n", "coerce"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve below registers the worker anew, so each case counts its own compiles.
    const std::uint64_t before = agent_proto::schema::compile_count();
    serve(worker, [](const agent_proto::RequestMsg&) { return ScriptedReply::result(parsed(R"({"n":"5"})")); });
    // The input schema and the output schema.
    EXPECT_EQ(agent_proto::schema::compile_count() - before, 2U);
    const std::uint64_t registered = agent_proto::schema::compile_count();
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(call);
      const Json result = test_support::result_of(client_->call(c.method, parsed(c.params)));
      // For a run, only its status is compared. Inside a run (dag_id set), the output "5" comes
      // back unchanged; outside, it is coerced to 5.
      EXPECT_EQ(c.method == "workflow.run" ? result.value("status", Json()) : result, c.result);
    }
    // Three calls of each kind compile no schema.
    EXPECT_EQ(agent_proto::schema::compile_count(), registered);
  }
}

// A worker registered again, by another extension and with another input schema, is checked
// with the new schema by calls and by runs.
TEST_F(WorkerDispatchTest, AWorkerRegisteredAgainIsCheckedWithItsNewSchema) {
  // Builds worker "w" whose input field "x" must be of the given JSON type.
  const auto worker_with_x = [](std::string_view type) {
    return test_support::worker_json(
        "w", Json{{"input_schema", Json{{"type", "object"}, {"properties", {{"x", {{"type", type}}}}}}}});
  };
  const auto answer = [](const agent_proto::RequestMsg&) { return ScriptedReply::result(1); };
  const Json run_params = parsed(R"({"workers":["w"],"input":{"x":3}})");
  serve(worker_with_x("string"), answer);
  EXPECT_EQ(test_support::error_of(dispatch(R"({"worker_name":"w","input":{"x":3}})")).code,
            FrameworkErrorCode::WorkerInputValidationFailed);
  // The run call itself succeeds, but its status is "failed" and the refusal is recorded under
  // node "w".
  const Json refused = test_support::result_of(client_->call("workflow.run", run_params));
  EXPECT_EQ(refused.value("status", Json()), "failed");
  EXPECT_EQ(refused["node_errors"]["w"].value("code", Json()), "WORKER_INPUT_VALIDATION_FAILED");

  extension_.reset();
  // Waits until the registry names no provider for "w", so the next registration is the only one.
  ASSERT_TRUE(test_support::eventually([&] { return !runtime_->server().registry().get_worker_provider("w"); }));
  // A different extension registers the same worker, now requiring an integer "x".
  extension_.emplace(runtime_->socket_path(), "ext-again",
                     test_support::capabilities_json(Json::array({worker_with_x("integer")})), answer);
  // The input rejected above is now accepted by dispatch, and by the run below.
  EXPECT_EQ(test_support::result_of(dispatch(R"({"worker_name":"w","input":{"x":3}})")), Json(1));
  const Json accepted = test_support::result_of(client_->call("workflow.run", run_params));
  EXPECT_EQ(accepted.value("status", Json()), "completed");
  // A string "x" is refused, showing that the new schema replaced the old one.
  EXPECT_EQ(test_support::error_of(dispatch(R"({"worker_name":"w","input":{"x":"three"}})")).code,
            FrameworkErrorCode::WorkerInputValidationFailed);
}

}  // namespace
}  // namespace agent_runtime::workflow
