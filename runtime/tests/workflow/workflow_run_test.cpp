// "workflow.run" and "workflow.cancel" over a real Unix socket: a client asks for runs of workers
// that a stand-in extension serves by script, and reads the result objects and errors.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/validator.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/held_pool.hpp"
#include "support/model_runtime.hpp"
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
using test_support::by_worker;
using test_support::called;
using test_support::eventually;
using test_support::holds;
using test_support::kZeroCost;
using test_support::returns;

// Exercises the runtime's workflow.run and workflow.cancel RPCs end to end. Each test builds a
// server from servers_, starts a SocketRuntime, and registers a ScriptedStandIn extension whose
// capabilities declare workers and teams and whose per-worker scripts return, fail or hold a
// reply. It then drives calls through a StandInExtension client. Many expected results are
// compared as dumped JSON strings, so their key order follows the writer's output. Held replies
// let a test cancel or race a run while a worker call is open, and the tests that hold call
// release_held before ending. The server's active_dags, live_dags and router pending_count are
// read to check that each run gives its bookkeeping back.
class WorkflowRunTest : public ::testing::Test {
 protected:
  // Every test builds its server from this fixture member, either with the base config through
  // build() or, in the scope test, with a changed config passed to build(config).
  test_support::WorkflowServers servers_;
};

TEST_F(WorkflowRunTest, AWorkerListRunsToItsResultObject) {
  // A fresh runtime per test, so active_dags and live_dags start empty and the checks at the end
  // count only this test's runs.
  SocketRuntime runtime(servers_.build());
  // b binds x to a.out, so b depends on a and runs after it. b has no script, and its reported
  // result is exactly its bound input, which is why node_results shows b as {"x":7}.
  const Json workers = Json::array({test_support::worker_json("a"),
                                    test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"a", returns(parsed(R"({"out":7})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // result_of takes the result member of the response, so an error reply fails here instead of
  // comparing a missing object.
  const Json result = test_support::result_of(client.call("workflow.run", parsed(R"({"workers":["a","b"]})")));
  // The whole result object is compared in the writer's key order. An attempt count of 1 per node
  // means each node ran once with no retry, and the empty lists mean nothing was skipped or
  // cancelled.
  EXPECT_EQ(agent_proto::json::dump(result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1},"node_errors":{},)"
            R"("node_results":{"a":{"out":7},"b":{"x":7}},"skipped_nodes":[],"status":"completed","total_cost":)" +
                std::string(kZeroCost) + R"(,"was_resumed":false})");
  // called lists worker names in the order the extension received them; a precedes b because b
  // waits on a.out.
  EXPECT_EQ(called(extension), (std::vector<std::string>{"a", "b"}));
  // Every node call carries the run's id, "dag-" and 32 hexadecimal digits without a caller's id.
  for (const auto& request : extension.requests()) {
    const std::string run_id = request.params.value("dag_id", "");
    // The length check is 4 for "dag-" plus 32 digits, which makes 36.
    EXPECT_EQ(run_id.size(), 36U);
    EXPECT_EQ(run_id.substr(0, 4), "dag-");
  }
  // A request with no input reaches the first worker as an empty object, not as null or a missing
  // member.
  EXPECT_EQ(extension.requests()[0].params.at("input"), Json::object());
  // The run has finished and replied, so its slot in the in-flight count has been given back.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
}

TEST_F(WorkflowRunTest, InputAndRunIdReachTheWorkers) {
  struct Case {
    std::string_view name;
    std::string params;
    Json input;
    std::optional<std::string> run_id;  // none: a generated id
  };
  // A null input becomes an empty object. An id that is empty, numeric or absent falls back to a
  // generated one. An empty orchestrator name is treated as none, so the run goes straight to its
  // workers.
  const std::vector<Case> cases = {
      {"InputAndId", R"({"workers":["a"],"input":{"q":1},"dag_id":"mine"})", parsed(R"({"q":1})"), "mine"},
      {"NullInputRuns", R"({"workers":["a"],"input":null})", Json::object(), std::nullopt},
      {"EmptyIdIsNone", R"({"workers":["a"],"dag_id":""})", Json::object(), std::nullopt},
      {"NumericIdIsNone", R"({"workers":["a"],"dag_id":7})", Json::object(), std::nullopt},
      {"EmptyOrchestratorIsNone", R"({"workers":["a"],"orchestrator":""})", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runtime, so a run id from one case is never still registered when the
    // next case starts.
    SocketRuntime runtime(servers_.build());
    ScriptedStandIn extension(runtime.socket_path(), "ext",
                              test_support::capabilities_json(Json::array({test_support::worker_json("a")})),
                              by_worker({{"a", returns(1)}}));
    StandInExtension client(runtime.socket_path());
    ASSERT_TRUE(client.register_client("client"));
    const Json result = test_support::result_of(client.call("workflow.run", parsed(c.params)));
    EXPECT_EQ(result.value("status", ""), "completed");
    // Exactly one worker call is expected per case, so front() is the single node request whose
    // params carry input and dag_id.
    ASSERT_EQ(extension.requests().size(), 1U);
    const Json sent = extension.requests().front().params;
    // On failure the whole sent params object is printed, so the wrong input can be seen beside
    // the dag_id.
    EXPECT_TRUE(agent_proto::json::exact_equal(sent.at("input"), c.input)) << agent_proto::json::dump(sent);
    const std::string run_id = sent.value("dag_id", "");
    if (c.run_id) {
      EXPECT_EQ(run_id, *c.run_id);
    } else {
      // The generated form matches the first test: the "dag-" prefix and 36 characters in all.
      EXPECT_EQ(run_id.substr(0, 4), "dag-");
      EXPECT_EQ(run_id.size(), 36U);
    }
  }
}

TEST_F(WorkflowRunTest, ResultObjectsOfFailedAndCancelledRuns) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("bad"), test_support::worker_json("slow")});
  // bad answers with an error reply. slow's reply is held until release_held, which keeps its run
  // in flight long enough to cancel it.
  ScriptedStandIn extension(
      runtime.socket_path(), "ext", test_support::capabilities_json(workers),
      by_worker({{"bad",
                  [](const Json&) {
                    return ScriptedReply::error(parsed(R"({"code":"WORKER_EXECUTION_ERROR","message":"boom"})"));
                  }},
                 {"slow", holds(1)}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // A worker error does not make the RPC fail. The run still returns a result object whose status
  // is "failed".
  const Json failed = test_support::result_of(client.call("workflow.run", parsed(R"({"workers":["bad"]})")));
  // The worker's error is copied into node_errors with retryable:false added, and node_results
  // stays empty because bad produced nothing.
  EXPECT_EQ(agent_proto::json::dump(failed),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"bad":1},"node_errors":{"bad":)"
            R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false}},"node_results":{},)"
            R"("skipped_nodes":[],"status":"failed","total_cost":)" +
                std::string(kZeroCost) + R"(,"was_resumed":false})");

  // request sends without waiting for the reply and returns the correlation id, which
  // receive_reply uses below.
  const std::string run = client.request("workflow.run", parsed(R"({"workers":["slow"],"dag_id":"run-c"})"));
  // Two requests means the earlier call to bad plus slow's call, so the second run is now waiting
  // on its held worker.
  ASSERT_TRUE(extension.wait_for_requests(2));
  EXPECT_EQ(runtime.server().active_dags(), 1U);
  const auto cancel = client.call("workflow.cancel", parsed(R"({"dag_id":"run-c"})"));
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(cancel)), R"({"cancelled":true,"dag_id":"run-c"})");
  // The run's reply arrives only after the cancel. slow's open attempt is not counted, so
  // node_attempt_counts is empty and status is "cancelled".
  const Json cancelled = test_support::result_of(StandInExtension::response_of(*client.receive_reply(run)));
  EXPECT_EQ(agent_proto::json::dump(cancelled),
            R"({"cancelled_nodes":[],"node_attempt_counts":{},"node_errors":{},"node_results":{},)"
            R"("skipped_nodes":[],"status":"cancelled","total_cost":)" +
                std::string(kZeroCost) + R"(,"was_resumed":false})");
  // Cancelling frees the run's slot even though slow's worker call is still held open at the
  // extension.
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  // The abandoned call gives up its pending reply once it has unwound.
  EXPECT_TRUE(eventually([&] { return runtime.server().router().pending_count() == 0; }));

  // The id is free again: a cancel finds nothing, and a new run may take the id.
  const auto late = test_support::error_of(client.call("workflow.cancel", parsed(R"({"dag_id":"run-c"})")));
  // Once the run is cancelled, the id leaves the in-flight set, so a second cancel of it gets
  // RegistryNotFound with the id in details.
  EXPECT_EQ(late.code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(late.message, "DAG 'run-c' is not in flight");
  EXPECT_EQ(late.details, Json({{"dag_id", "run-c"}}));
  // slow's call is still held; releasing it lets the extension answer before the objects are torn
  // down.
  extension.release_held();
}

TEST_F(WorkflowRunTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string_view name;
    std::string params;
    FrameworkErrorCode code;
    std::string message;
    std::optional<Json> details;
  };
  // Each case is refused during validation, before any worker call. An empty message means only
  // the code is checked, and absent details mean details are not compared.
  const std::vector<Case> cases = {
      {"UnknownListedWorker", R"({"workers":["a","ghost"]})", FrameworkErrorCode::WorkerNotFound,
       "Worker 'ghost' is not registered", std::nullopt},
      {"UnknownTarget", R"({"target":"ghost"})", FrameworkErrorCode::RegistryNotFound,
       "Submission target 'ghost' is neither a registered worker nor a registered team.", Json{{"target", "ghost"}}},
      {"TeamWithEntryBindings", R"({"target":"outer"})", FrameworkErrorCode::DagValidationFailed,
       "Team 'bound' declares entry_bindings or exit_bindings which are not yet supported in slice 3 of P25. A later "
       "slice adds the runtime rewiring; until then use empty entry/exit bindings and let workers declare their own "
       "input() / output sources.",
       Json{{"team", "bound"}, {"entry_bindings_count", 1}, {"exit_bindings_count", 0}}},
      {"DerivationFails", R"({"workers":["a"],"options":{"binding_overrides":{"a":{"x":"(("}}}})",
       FrameworkErrorCode::DagValidationFailed, "", std::nullopt},
      {"UnknownOrchestrator", R"({"workers":["a"],"orchestrator":"planner"})", FrameworkErrorCode::RegistryNotFound,
       "Orchestrator 'planner' is not registered", Json{{"orchestrator", "planner"}}},
      {"BadOptions", R"({"workers":["a"],"options":{"loop_configs":{}}})", FrameworkErrorCode::ProtoMalformedMessage,
       "", std::nullopt},
      {"MaxParallelZero", R"({"workers":["a"],"options":{"max_parallel":0}})", FrameworkErrorCode::ProtoMalformedMessage,
       "max_parallel must be >= 1", std::nullopt},
      {"BothSources", R"({"workers":["a"],"target":"a"})", FrameworkErrorCode::ProtoMalformedMessage,
       "workflow.run accepts either 'workers' OR 'target', not both. Pick the ad-hoc legacy path (workers) or the "
       "permissive closure-based path (target).",
       std::nullopt},
  };
  // One runtime serves all the cases; the checks after the loop show that no refused request left
  // a run or an in-flight entry behind.
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("a"), test_support::worker_json("b")});
  // bound declares an entry binding, and outer reaches bound only through the nested instance
  // "inner", so the TeamWithEntryBindings case shows the check looks inside nested teams.
  const Json teams = Json::array({test_support::team_json("bound", Json::array({"b"}), Json{{"entry_bindings", {{"x", "input.x"}}}}),
                                  test_support::team_json("outer", Json::array({"a", test_support::nested_team("inner", "bound")}))});
  // No worker is scripted, because no case should get as far as calling one.
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers, teams),
                            by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = test_support::error_of(client.call("workflow.run", parsed(c.params)));
    EXPECT_EQ(error.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message);
    }
    if (c.details) {
      EXPECT_EQ(error.details, *c.details);
    }
    // Every refusal here is marked not retryable.
    EXPECT_FALSE(error.retryable);
  }
  EXPECT_TRUE(extension.requests().empty());
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  // live_dags is checked as well as active_dags, so a refused run must not be registered even
  // briefly and then left there.
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);

  // The derivation case again, checked by prefix this time: the parse failure of the "((" override
  // is wrapped in a "Failed to derive DAG" message that names BindingParseError.
  const auto derive = test_support::error_of(client.call(
      "workflow.run", parsed(R"({"workers":["a"],"options":{"binding_overrides":{"a":{"x":"(("}}}})")));
  // rfind with position 0 returning 0 is a starts-with test; the text after the prefix is not
  // fixed.
  EXPECT_EQ(derive.message.rfind("Failed to derive DAG: FrameworkError { code: BindingParseError, message: ", 0), 0U)
      << derive.message;
}

TEST_F(WorkflowRunTest, TargetsAreClosedOverNestedTeams) {
  SocketRuntime runtime(servers_.build());
  // "shared" appears in two sibling teams: two instances, each reaching the registered worker.
  const Json workers = Json::array({test_support::worker_json("shared"), test_support::worker_json("left"),
                                    test_support::worker_json("right")});
  // root holds team_l and team_r as nested instances l and r, and both of those list shared.
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"shared", "left"})),
                                  test_support::team_json("team_r", Json::array({"shared", "right"})),
                                  test_support::team_json("root", Json::array({test_support::nested_team("l", "team_l"),
                                                                               test_support::nested_team("r", "team_r")}))});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers, teams),
                            by_worker({{"shared", returns("s")}, {"left", returns("l")}, {"right", returns("r")}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));

  // A target names a team instead of listing workers, and the run is the closure over root's
  // nested teams.
  const Json result = test_support::result_of(client.call("workflow.run", parsed(R"({"target":"root"})")));
  EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
  // Workers that appear once keep their plain names. Each instance of shared is keyed as
  // name@path, for example shared@root/team_l, and both instances call the same registered worker.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")),
            R"({"left":"l","right":"r","shared@root/team_l":"s","shared@root/team_r":"s"})");
  auto names = called(extension);
  // Sorted because the sibling nodes have no order between them; only the multiset of calls is
  // fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"left", "right", "shared", "shared"}));

  // A target naming a single worker runs just that worker and nothing else.
  const Json single = test_support::result_of(client.call("workflow.run", parsed(R"({"target":"left"})")));
  EXPECT_EQ(agent_proto::json::dump(single.at("node_results")), R"({"left":"l"})");
}

TEST_F(WorkflowRunTest, BindingOverridesByInstanceIdWinOverThoseByWorker) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("a"), test_support::worker_json("b"),
                                    test_support::worker_json("sink")});
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"a", "sink"})),
                                  test_support::team_json("team_r", Json::array({"b", "sink"})),
                                  test_support::team_json("root", Json::array({test_support::nested_team("l", "team_l"),
                                                                               test_support::nested_team("r", "team_r")}))});
  // sink has no script, so its result is its bound input, and that input shows which override
  // reached it.
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers, teams),
                            by_worker({{"a", returns(parsed(R"({"v":"from-a"})"))},
                                       {"b", returns(parsed(R"({"v":"from-b"})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // The instance-keyed override sends sink@root/team_l to a.v. The worker-keyed "sink" override
  // applies to every instance of sink, but for team_l the instance key wins, so only team_r's sink
  // reads b.v.
  const Json result = test_support::result_of(client.call(
      "workflow.run", parsed(R"({"target":"root","options":{"binding_overrides":{)"
                             R"("sink@root/team_l":{"x":"a.v"},"sink":{"x":"b.v"}}}})")));
  EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
  // The results confirm it: team_l's sink got from-a and team_r's sink got from-b.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")),
            R"({"a":{"v":"from-a"},"b":{"v":"from-b"},"sink@root/team_l":{"x":"from-a"},"sink@root/team_r":{"x":"from-b"}})");
}

TEST_F(WorkflowRunTest, ALoopOfTheRootNamingASharedWorkerIsRefused) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("shared"), test_support::worker_json("left"),
                                    test_support::worker_json("right")});
  // The loop is declared by root and names shared, which exists only inside team_l and team_r,
  // never in root's own scope.
  const Json loop = parsed(R"([{"between":["shared","left"],"condition":"left.done == true","max_iterations":2}])");
  const Json teams = Json::array({test_support::team_json("team_l", Json::array({"shared", "left"})),
                                  test_support::team_json("team_r", Json::array({"shared", "right"})),
                                  test_support::team_json("root",
                                                          Json::array({test_support::nested_team("l", "team_l"),
                                                                       test_support::nested_team("r", "team_r")}),
                                                          Json{{"loop_configs", loop}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers, teams), by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // With two instances and none in the declaring scope, the loop cannot pick one, so derivation
  // refuses it and lists both candidate scopes.
  const auto error = test_support::error_of(client.call("workflow.run", parsed(R"({"target":"root"})")));
  EXPECT_EQ(error.code, FrameworkErrorCode::DagValidationFailed);
  EXPECT_EQ(error.message,
            "Team 'root' declares a loop_config referencing worker 'shared' which has multiple instances but no "
            "in-scope match for the team's path. Candidate scopes: [[\"root\", \"team_l\"], [\"root\", \"team_r\"]]");
  EXPECT_EQ(error.details, parsed(R"({"candidate_scopes":[["root","team_l"],["root","team_r"]],)"
                                  R"("declaring_scope":["root"],"producer":"shared","team":"root"})"));
  // The refusal comes before any node runs.
  EXPECT_TRUE(extension.requests().empty());
}

// A node's large input is checked against the worker's schema off the loop, with the same outcome
// as a small one: refused with the same error when it lacks a required member, sent whole
// otherwise.
TEST_F(WorkflowRunTest, ALargeNodeInputIsCheckedAsASmallOneIs) {
  SocketRuntime runtime(servers_.build());
  const Json worker = test_support::worker_json(
      "w", Json{{"input_schema", parsed(R"({"type":"object","required":["needed"],"properties":{"needed":{}}})")}});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(Json::array({worker})),
                            by_worker({{"w", returns(parsed(R"({"ok":true})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // 2 * 1024 * 1024 = 2097152 'f' characters, enough to make the input large.
  const std::string filler(2 * 1024 * 1024, 'f');
  const auto run = [&](const Json& input) {
    return test_support::result_of(client.call("workflow.run", Json{{"workers", {"w"}}, {"input", input}}));
  };

  // An empty object lacks "needed", so the node is refused. The run still returns a result with
  // status "failed" rather than an RPC error.
  const Json small_refused = run(Json::object());
  const Json large_refused = run(Json{{"filler", filler}});
  EXPECT_EQ(large_refused.value("status", ""), "failed");
  // Both sizes give the same node_errors text, so the size of the input does not change the
  // refusal.
  EXPECT_EQ(agent_proto::json::dump(large_refused.at("node_errors")),
            agent_proto::json::dump(small_refused.at("node_errors")));
  // Schema refusal happens before dispatch; neither refused run reached the worker.
  EXPECT_TRUE(extension.requests().empty());

  const Json accepted = run(Json{{"needed", 1}, {"filler", filler}});
  EXPECT_EQ(accepted.value("status", ""), "completed") << agent_proto::json::dump(accepted.at("node_errors"));
  const std::vector<agent_proto::RequestMsg> requests = extension.requests();
  ASSERT_EQ(requests.size(), 1U);
  // The accepted input reaches the worker whole, with the full 2 MiB filler intact.
  EXPECT_EQ(requests[0].params.at("input").at("filler"), filler);
}

TEST_F(WorkflowRunTest, SubmissionPoliciesWinOverTheWorkers) {
  SocketRuntime runtime(servers_.build());
  // The output schema wants an integer x, and the worker's own policy for x is "fail". The script
  // returns x as the string "5", which breaks the schema.
  const Json worker = test_support::worker_json(
      "w", Json{{"output_schema", parsed(R"({"type":"object","properties":{"x":{"type":"integer"}}})")},
                {"validation_policies", {{"x", "fail"}}}});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(Json::array({worker})),
                            by_worker({{"w", returns(parsed(R"({"x":"5"})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // Both submission paths are checked: the listed workers path and the target path.
  for (const std::string_view source : {R"("workers":["w"])", R"("target":"w")"}) {
    SCOPED_TRACE(source);
    const Json declared =
        test_support::result_of(client.call("workflow.run", parsed("{" + std::string(source) + "}")));
    // Under the worker's declared policy, the string output fails validation and the run fails.
    EXPECT_EQ(declared.value("status", ""), "failed");
    EXPECT_EQ(declared.at("node_errors").at("w").value("code", ""), "WORKER_OUTPUT_VALIDATION_FAILED");

    // A node override in the submission sets x's policy to "coerce", which takes precedence over
    // the worker's "fail".
    const Json overridden = test_support::result_of(client.call(
        "workflow.run", parsed("{" + std::string(source) +
                               R"(,"options":{"node_overrides":{"w":{"validation_policies":{"x":"coerce"}}}}})")));
    EXPECT_EQ(overridden.value("status", ""), "completed") << agent_proto::json::dump(overridden);
    // Coercion turns "5" into the integer 5 in the node's result.
    EXPECT_EQ(agent_proto::json::dump(overridden.at("node_results")), R"({"w":{"x":5}})");
  }
}

TEST_F(WorkflowRunTest, OptionsShapeTheRun) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("a"), test_support::worker_json("b"),
                                    test_support::worker_json("c", Json{{"bindings", {{"x", "a.out"}}}})});
  ScriptedStandIn extension(
      runtime.socket_path(), "ext", test_support::capabilities_json(workers),
      by_worker({{"a", returns(parsed(R"({"out":"from-a"})"))}, {"b", returns(parsed(R"({"out":"from-b"})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // A binding override rewires c to b; a skip policy naming no node is ignored.
  const Json result = test_support::result_of(client.call(
      "workflow.run", parsed(R"({"workers":["a","b","c"],"options":{"binding_overrides":{"c":{"x":"b.out"}},)"
                             R"("skip_policies":{"nobody":"use_default"},"max_parallel":1}})")));
  EXPECT_EQ(result.value("status", ""), "completed") << agent_proto::json::dump(result);
  // c's x now comes from b.out rather than the declared a.out.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results").at("c")), R"({"x":"from-b"})");
  // a and b are independent and could run together, but max_parallel 1 keeps at most one worker
  // call in flight at a time.
  EXPECT_EQ(extension.max_in_flight(), 1U);
}

TEST_F(WorkflowRunTest, CancellationLandsBetweenTwoWaits) {
  SocketRuntime runtime(servers_.build());
  const Json workers = Json::array({test_support::worker_json("a"),
                                    test_support::worker_json("b", Json{{"bindings", {{"x", "a.out"}}}})});
  // Both replies are held. b binds to a.out, so only a is called at first.
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"a", holds(parsed(R"({"out":1})"))}, {"b", holds(1)}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  const std::string run = client.request("workflow.run", parsed(R"({"workers":["a","b"],"dag_id":"between"})"));
  // One request means a's call is open and b is still waiting on a.
  ASSERT_TRUE(extension.wait_for_requests(1));
  // a's answer and the cancellation race: whichever the run sees first, it ends cancelled.
  const std::string cancel = client.request("workflow.cancel", parsed(R"({"dag_id":"between"})"));
  // a's reply is released only after the cancel is on the wire, so the run sees the two in either
  // order.
  extension.release_held();
  // receive_replies waits until both correlation ids have their replies and keys the replies by
  // id.
  const auto replies = client.receive_replies({run, cancel});
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(StandInExtension::response_of(replies.at(cancel)))),
            R"({"cancelled":true,"dag_id":"between"})");
  const Json result = test_support::result_of(StandInExtension::response_of(replies.at(run)));
  // In either order the run ends with status "cancelled", never "completed".
  EXPECT_EQ(result.value("status", ""), "cancelled") << agent_proto::json::dump(result);
  EXPECT_EQ(runtime.server().active_dags(), 0U);
  // A second release frees any call that was held after the first release.
  extension.release_held();
}

TEST_F(WorkflowRunTest, OfTwoRunsWithOneNewIdExactlyOneRuns) {
  SocketRuntime runtime(servers_.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({{"w", holds("done")}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // Both runs are sent before either is answered, so they contend for the same new id.
  const std::string first = client.request("workflow.run", parsed(R"({"workers":["w"],"dag_id":"same"})"));
  const std::string second = client.request("workflow.run", parsed(R"({"workers":["w"],"dag_id":"same"})"));
  // A single worker call means one run was admitted and is now held at its worker.
  ASSERT_TRUE(extension.wait_for_requests(1));
  // One of the two is refused while the other waits for its worker.
  std::optional<agent_proto::Envelope> refused;
  // Envelopes that answer neither run are skipped. The first reply to either run is the refusal,
  // because the admitted run cannot reply while its worker is held.
  while (!refused) {
    auto envelope = client.receive();
    ASSERT_TRUE(envelope.has_value());
    if (envelope->correlation_id == first || envelope->correlation_id == second) refused = std::move(envelope);
  }
  const auto error = test_support::error_of(StandInExtension::response_of(*refused));
  // The refusal is a conflict on the id, carrying the id in details.
  EXPECT_EQ(error.code, FrameworkErrorCode::RegistryConflict);
  EXPECT_EQ(error.message, "dag_id 'same' is already in flight");
  EXPECT_EQ(error.details, Json({{"dag_id", "same"}}));
  extension.release_held();
  // The run that was not refused is the one that was admitted.
  const std::string accepted = refused->correlation_id == first ? second : first;
  const Json result = test_support::result_of(StandInExtension::response_of(*client.receive_reply(accepted)));
  EXPECT_EQ(result.value("status", ""), "completed");
  // Only the admitted run called the worker; the refused one never reached it.
  EXPECT_EQ(extension.requests().size(), 1U);
}

TEST_F(WorkflowRunTest, AThreeThousandEventRunFinishes) {
  SocketRuntime runtime(servers_.build());
  Json workers = Json::array();
  Json names = Json::array();
  // 1500 workers with no bindings, so every node is independent and none has a script.
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "w" + std::to_string(i);
    workers.push_back(test_support::worker_json(name));
    names.push_back(name);
  }
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers), by_worker({}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  Json params = Json::object();
  // The params are built as an object member by member, since the 1500 names come from the loop.
  params["workers"] = names;
  const Json result = test_support::result_of(client.call("workflow.run", params));
  EXPECT_EQ(result.value("status", ""), "completed");
  // Every node reports a result.
  EXPECT_EQ(result.at("node_results").size(), 1500U);
  EXPECT_EQ(runtime.server().active_dags(), 0U);
}

TEST_F(WorkflowRunTest, TheCountReturnsWhenTheClientLeaves) {
  SocketRuntime runtime(servers_.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({{"w", holds(1)}}));
  {
    StandInExtension client(runtime.socket_path());
    ASSERT_TRUE(client.register_client("client"));
    // The reply id is discarded because the client will have left before any reply comes.
    client.request("workflow.run", parsed(R"({"workers":["w"],"dag_id":"orphan"})"));
    ASSERT_TRUE(extension.wait_for_requests(1));
    EXPECT_EQ(runtime.server().active_dags(), 1U);
  }
  // Released after the client is gone, so the run finishes with nobody left to answer.
  extension.release_held();
  // eventually polls, since the run unwinds after the connection has already closed.
  EXPECT_TRUE(eventually([&] { return runtime.server().active_dags() == 0; }));
  // The id is also removed from live_dags, so an orphaned run does not keep its id.
  EXPECT_TRUE(eventually([&] { return !runtime.server().live_dags()->contains("orphan"); }));
}

TEST_F(WorkflowRunTest, CancelRefusesAMissingId) {
  SocketRuntime runtime(servers_.build());
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  // A missing id, a numeric id and params that are not an object are all refused for their shape
  // with the same message.
  for (const std::string_view params : {R"({})", R"({"dag_id":5})", R"([])"}) {
    SCOPED_TRACE(params);
    const auto error = test_support::error_of(client.call("workflow.cancel", parsed(params)));
    EXPECT_EQ(error.code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(error.message, "workflow.cancel requires a 'dag_id' string");
  }
  // An empty string passes the shape check and is looked up like any other id, so it is refused as
  // not in flight.
  const auto empty = test_support::error_of(client.call("workflow.cancel", parsed(R"({"dag_id":""})")));
  EXPECT_EQ(empty.code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(empty.message, "DAG '' is not in flight");
}

// A named orchestrator plans the run: the plan's target runs with the plan's input, under the
// run id the request named.
TEST_F(WorkflowRunTest, AChosenOrchestratorPlansTheRun) {
  test_support::ModelRuntime runtime;
  // This runtime starts from its own config and answers model calls from a queue filled by
  // enqueue.
  runtime.start(runtime.config());
  Json capabilities = test_support::capabilities_json(Json::array({test_support::worker_json("a")}));
  // The capabilities also declare an orchestrator named planner, and the request names it.
  capabilities["orchestrator"] = parsed(R"({"name":"planner","description":"plans","model":"model-a"})");
  ScriptedStandIn extension(runtime.socket_path(), "ext", capabilities, by_worker({}));
  // The queued plan is the model's one answer. It names a as the target and gives {"q":2} as the
  // input.
  runtime.enqueue(test_support::plan_answer(parsed(R"({"target":"a","input":{"q":2}})")));
  // The request lists b, which is not registered, but the plan's target replaces the listed
  // workers, so b is never looked up as a worker.
  const Json result = test_support::result_of(
      runtime.client().call("workflow.run", parsed(R"({"workers":["b"],"orchestrator":"planner","dag_id":"p-1"})")));
  EXPECT_EQ(result.value("status", ""), "completed");
  // a has no script, so its result is the plan's input.
  EXPECT_EQ(agent_proto::json::dump(result.at("node_results")), R"({"a":{"q":2}})");
  ASSERT_EQ(extension.requests().size(), 1U);
  // The node call carries the run id the request named, not one from the plan.
  EXPECT_EQ(extension.requests()[0].params.value("dag_id", ""), "p-1");
  // Exactly one model request was made for planning.
  EXPECT_EQ(runtime.requests().size(), 1U);
  EXPECT_EQ(runtime.server().live_dags()->size(), 0U);
}

// An API-key store holding several keys, each found by its lookup prefix.
class Keyring final : public auth::ApiKeyStore {
 public:
  // Issues a key for `org` with `scope` and returns it in clear.
  std::string issue(std::string org, agent_auth::scope::Scope scope) {
    // Each issued key is generated fresh, and only its hash goes into the record.
    auto key = agent_auth::key::ApiKeyPlaintext::generate();
    auto hash = agent_auth::hash::hash_key(key);
    EXPECT_TRUE(hash.has_value());
    std::lock_guard lock(mutex_);
    // Records are keyed by the lookup prefix. The multimap keeps keys that share a prefix side by
    // side. The record id counts records already stored, so the third key issued gets "key-2".
    records_.emplace(std::string(key.lookup_prefix()),
                     auth::ApiKeyResolverRecord{"key-" + std::to_string(records_.size()), std::move(org), *hash, scope});
    // The plaintext is returned for register_client; only the hash stays in the store.
    return std::string(key.expose());
  }
  // Matching records are copied out while the lock is held, and the lock is released before
  // co_return, so it is never held across the coroutine's return.
  agent_async::Task<std::vector<auth::ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override {
    std::vector<auth::ApiKeyResolverRecord> found;
    {
      std::lock_guard lock(mutex_);
      const auto [begin, end] = records_.equal_range(prefix);
      for (auto it = begin; it != end; ++it) found.push_back(it->second);
    }
    co_return found;
  }
  // Last-use times are not recorded here.
  agent_async::Task<void> touch_last_used(std::string) override { co_return; }

 private:
  // issue and find_by_prefix both take this lock before they touch records_.
  std::mutex mutex_;
  std::multimap<std::string, auth::ApiKeyResolverRecord> records_;
};

TEST_F(WorkflowRunTest, CallersAreCheckedByScopeAndOrganisation) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // Argon2 memory and iterations are set low so that hashing each issued key stays cheap in the
  // test.
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  // With multi_tenant on, a key's organisation decides which runs its connection can see.
  config.multi_tenant = true;
  server::RuntimeServer built = servers_.build(std::move(config));
  auto keys = std::make_shared<Keyring>();
  const std::string reader = keys->issue("org-a", agent_auth::scope::Scope::read);
  const std::string runner = keys->issue("org-a", agent_auth::scope::Scope::run);
  const std::string stranger = keys->issue("org-b", agent_auth::scope::Scope::run);
  const std::string overseer = keys->issue("org-b", agent_auth::scope::Scope::super_admin);
  // The runtime resolves the connecting keys through this keyring.
  SocketRuntime runtime(std::move(built).with_api_key_store(keys));
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            test_support::capabilities_json(Json::array({test_support::worker_json("w")})),
                            by_worker({{"w", holds(1)}}));

  StandInExtension read_client(runtime.socket_path());
  ASSERT_TRUE(read_client.register_client("reader", reader));
  // A read key is refused for all three methods, each of which asks for run scope, and the message
  // names both scopes.
  for (const std::string_view method : {"workflow.run", "workflow.cancel", "worker.dispatch"}) {
    SCOPED_TRACE(method);
    const auto refused = test_support::error_of(read_client.call(method, parsed(R"({"workers":["w"],"dag_id":"x"})")));
    EXPECT_EQ(refused.code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_EQ(refused.message, "scope 'run' required to call this RPC; the connection's api_key has scope 'read'");
  }
  // The refusals happened before dispatch, so no worker was called.
  EXPECT_TRUE(extension.requests().empty());

  StandInExtension run_client(runtime.socket_path());
  ASSERT_TRUE(run_client.register_client("runner", runner));
  const std::string run = run_client.request("workflow.run", parsed(R"({"workers":["w"],"dag_id":"org-a-run"})"));
  ASSERT_TRUE(extension.wait_for_requests(1));

  StandInExtension stranger_client(runtime.socket_path());
  ASSERT_TRUE(stranger_client.register_client("stranger", stranger));
  // A run key from another organisation gets the same not-found reply as an id that does not
  // exist, and the run stays live.
  const auto hidden = test_support::error_of(stranger_client.call("workflow.cancel", parsed(R"({"dag_id":"org-a-run"})")));
  EXPECT_EQ(hidden.code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(hidden.message, "DAG 'org-a-run' is not in flight");
  EXPECT_TRUE(runtime.server().live_dags()->contains("org-a-run"));

  StandInExtension overseer_client(runtime.socket_path());
  ASSERT_TRUE(overseer_client.register_client("overseer", overseer));
  // A super_admin key from org-b can cancel org-a's run.
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(
                overseer_client.call("workflow.cancel", parsed(R"({"dag_id":"org-a-run"})")))),
            R"({"cancelled":true,"dag_id":"org-a-run"})");
  // The runner's held run ends cancelled once the overseer's cancel lands.
  const Json result = test_support::result_of(StandInExtension::response_of(*run_client.receive_reply(run)));
  EXPECT_EQ(result.value("status", ""), "cancelled");
  // w's call is still held; releasing it lets the extension answer before teardown.
  extension.release_held();
}

// The first run of a graph that wires a worker with a large schema works its layout out on the
// server's CPU pool: while the pool's one thread is held, no worker is called and another
// connection is answered; once it is free, the run goes on to its result.
TEST_F(WorkflowRunTest, ALargeSchemaLayoutIsWorkedOutOnTheCpuPool) {
  // The pool has one thread, so HeldPool can occupy it completely.
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  SocketRuntime runtime(servers_.build().with_cpu_pool(cpu));
  // One value more than kCostlySchemaValues, so large's schema falls on the costly side and its
  // layout goes to the CPU pool.
  const Json large_schema = test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues + 1);
  const Json workers = Json::array(
      {test_support::worker_json("a"),
       test_support::worker_json("large", Json{{"input_schema", large_schema}, {"bindings", {{"p0", "a.out"}}}})});
  ScriptedStandIn extension(runtime.socket_path(), "ext", test_support::capabilities_json(workers),
                            by_worker({{"a", returns(parsed(R"({"out":7})"))}}));
  StandInExtension client(runtime.socket_path());
  ASSERT_TRUE(client.register_client("client"));
  StandInExtension other(runtime.socket_path());
  ASSERT_TRUE(other.register_client("other"));
  // From here until release, the pool's only thread is occupied and no layout work can run on it.
  test_support::HeldPool held(*cpu);

  const std::string run = client.request("workflow.run", parsed(R"({"workers":["a","large"]})"));
  // Another connection is answered while the layout waits, so the server's loop is not blocked.
  const auto status = other.call("runtime.status", Json::object());
  ASSERT_TRUE(status && status->result);
  // No worker has been called, not even a, which does not depend on large.
  EXPECT_TRUE(extension.requests().empty());
  // The run has not replied yet, because it is still waiting for the pool.
  EXPECT_FALSE(client.has_unread());

  // Freeing the thread lets the layout finish and the run go on.
  held.release();
  const auto reply = client.receive_reply(run);
  ASSERT_TRUE(reply.has_value());
  const Json result = test_support::result_of(StandInExtension::response_of(*reply));
  EXPECT_EQ(result.value("status", Json()), "completed");
  // a runs before large, because large binds p0 to a.out.
  EXPECT_EQ(called(extension), (std::vector<std::string>{"a", "large"}));
}

}  // namespace
}  // namespace agent_runtime::workflow
