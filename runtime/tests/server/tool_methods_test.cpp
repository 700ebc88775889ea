// Tool calls over the runtime's Unix socket: a client sends "tool.call"; stand-in extensions
// provide the tools (answering with what they were sent) and the interceptors (each answering by
// script), so that every stage of a call is seen from outside: what each interceptor was asked,
// what reached the tool, and the answer. Suspended calls are decided through "approval.click" on
// an SQLite ledger of the test's own; script tools run from a skill that "skill.load" activated.

#include "server/tool_methods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/approval_rows.hpp"
#include "support/eventually.hpp"
#include "support/issued_keys.hpp"
#include "support/one_key_store.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/skill_fixture.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using agent_storage::pending_approvals::PendingApprovalRecord;
using test_support::ReplyScript;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::SocketRuntime;
using test_support::StandInExtension;

// ---- Payloads as the runtime builds them, and the answers the stand-ins give

// The before-hook payload of the registered tool `name`.
Json before(std::string_view name, Json arguments, bool requires_approval = false) {
  // requires_approval defaults to false, as for a tool declared without the flag; only "fetch" is
  // declared with it set, so only its payloads show true.
  return Json{{"arguments", std::move(arguments)}, {"requires_approval", requires_approval}, {"tool_name", name}};
}
// The after-hook payload of a successful dispatch.
Json after_success(std::string_view name, Json result) {
  // The result here is what the tool answered, not what reached the client: an after-hook in
  // modify mode may still replace it.
  return Json{{"result", std::move(result)}, {"tool_name", name}};
}
// The after-hook payload of a failed dispatch.
Json after_failure(std::string_view name, std::string_view code, std::string_view message) {
  // The code is the error kind spelled as text (for example "ToolNotFound"), not a
  // FrameworkErrorCode value, and unlike error_json it has no "retryable" key.
  return Json{{"error", {{"code", code}, {"message", message}}}, {"tool_name", name}};
}
// What the tools extension is sent, and what it answers with.
Json sent(std::string_view name, Json arguments) {
  return Json{{"arguments", std::move(arguments)}, {"tool_name", name}};
}
// The tools answer with the name and arguments they were actually sent. A result therefore shows
// which tool ran and with which arguments after any interceptor rewrote the call.
Json echoed(std::string_view name, Json arguments) { return Json{{"called", name}, {"with", std::move(arguments)}}; }

// A "modify" answer replacing the payload with `payload`.
Json modified(Json payload) { return Json{{"modified", true}, {"payload", std::move(payload)}}; }

// A suspension answer for the call of `target` (kind "tool", digest "h1").
Json suspension(std::string_view approval_id, std::string_view target = "search", double timeout_secs = 30.0) {
  // With the defaults, target "search" and digest "h1" match the record SetUp stores under
  // kApprovedEarlier. A suspension under that id for a "search" call therefore goes on without
  // waiting for a click.
  return Json{{"approval_id", approval_id}, {"args_hash", "h1"},     {"outcome", "suspend_for_approval"},
              {"target_kind", "tool"},      {"target_name", target}, {"timeout_secs", timeout_secs}};
}

Json error_json(std::string_view code, std::string_view message) {
  // retryable is false here because every failure case checks that the client's error is not
  // retryable.
  return Json{{"code", code}, {"message", message}, {"retryable", false}};
}

// The tools: "search", "fetch" (declared as needing approval) and "broken" (always fails),
// provided by "tools" with the permission fs_paths ["/srv/**"]; "locked", provided by "guarded"
// with fs_paths ["/locked/**"].
Json tool_declaration(std::string_view name, bool requires_approval = false) {
  // Every tool has an empty parameters object; only the name and the approval flag differ between
  // declarations.
  return Json{{"name", name}, {"description", "test tool"}, {"parameters", Json::object()},
              {"requires_approval", requires_approval}};
}
// Three tools on one extension. "broken" fails by script in serve_tool, not by declaration.
const Json kTools{{"tools", Json::array({tool_declaration("search"), tool_declaration("fetch", true),
                                         tool_declaration("broken")})}};
const Json kToolsPermissions{{"fs_paths", Json::array({"/srv/**"})}};
const Json kGuarded{{"tools", Json::array({tool_declaration("locked")})}};
const Json kGuardedPermissions{{"fs_paths", Json::array({"/locked/**"})}};

// The tool name defaults to empty and missing arguments default to null, so a payload without
// arguments is echoed back with null. "broken" answers with an error, which the client sees as
// ToolExecutionError.
ScriptedReply serve_tool(const agent_proto::RequestMsg& request) {
  const std::string name = request.params.value("tool_name", "");
  if (name == "broken") return ScriptedReply::error(error_json("TOOL_EXECUTION_ERROR", "tool broke"));
  return ScriptedReply::result(echoed(name, request.params.value("arguments", Json())));
}

// One interceptor stand-in: a single declaration, answered by `reply`; `seen` lists the payloads
// it must be asked with, in order (empty: it must not be asked).
struct Interceptor {
  std::string hook;
  // Sets the order in which interceptors at one hook are asked; the filter case shows that a lower
  // value is asked first.
  int priority = 0;
  // Only "modify" lets a "modified" answer change the call; the "observe" cases show the same
  // answer ignored.
  std::string mode = "observe";
  ScriptedReply reply = ScriptedReply::result(Json::object());
  // The payloads this interceptor must be asked with, compared as compact texts; empty means it
  // must never be asked.
  std::vector<Json> seen;
  // Only a filter that is set is declared, so an absent filter differs from an empty one.
  std::optional<Json> filter;
};

// The general builder, needed when the reply is an error. before_hook and after_hook cover result
// replies.
Interceptor at(std::string hook, int priority, std::string mode, ScriptedReply reply, std::vector<Json> seen,
               std::optional<Json> filter = std::nullopt) {
  return Interceptor{std::move(hook), priority, std::move(mode), std::move(reply), std::move(seen), std::move(filter)};
}
Interceptor before_hook(int priority, std::string mode, Json answer, std::vector<Json> seen,
                        std::optional<Json> filter = std::nullopt) {
  return at("before_tool_execution", priority, std::move(mode), ScriptedReply::result(std::move(answer)),
            std::move(seen), std::move(filter));
}
Interceptor after_hook(std::string mode, Json answer, std::vector<Json> seen) {
  // After-hooks are always declared at priority 1, since each case has at most one of them.
  return at("after_tool_execution", 1, std::move(mode), ScriptedReply::result(std::move(answer)), std::move(seen));
}

Json interceptor_capabilities(const Interceptor& interceptor) {
  Json declaration{{"hook", interceptor.hook}, {"priority", interceptor.priority}, {"mode", interceptor.mode}};
  if (interceptor.filter) declaration["filter"] = *interceptor.filter;
  return Json{{"interceptors", Json::array({declaration})}};
}

// Compact texts, so that a mismatch shows both sides whole and numbers compare exactly.
std::vector<std::string> texts(const std::vector<Json>& values) {
  // Json values are compared as dumped text, so a failing EXPECT_EQ prints both lists whole.
  std::vector<std::string> out;
  for (const Json& value : values) out.push_back(agent_proto::json::dump(value));
  return out;
}

// The tool call's approvals: "approved-earlier" is an approved approval of "search" (digest "h1")
// in the organisation "single-tenant".
constexpr std::string_view kOrg = "single-tenant";
// The id is shared by SetUp, which records it as approved, and by the suspension cases that rely
// on that record.
constexpr std::string_view kApprovedEarlier = "approved-earlier";

class ToolCallTest : public testing::Test {
 protected:
  void SetUp() override {
    ledger_ = database_.open_storage();
    ASSERT_NE(ledger_, nullptr);
    // The pending record must exist before a decision can be recorded against it; together they
    // make kApprovedEarlier read as approved.
    ASSERT_TRUE(test_support::run_task(ledger_->create_pending_approval(test_support::pending_approval(
                                           std::string(kApprovedEarlier), std::string(kOrg),
                                           "2026-12-14T09:00:00+00:00", "2099-01-01T00:00:00+00:00")))
                    ->has_value());
    ASSERT_TRUE(test_support::run_task(ledger_->record_approval_decision(test_support::approval_decision(
                                           std::string(kApprovedEarlier), "approve", std::nullopt,
                                           "2026-12-14T09:01:00+00:00")))
                    ->has_value());
  }

  // A server over the test's ledger with the default organisation "single-tenant".
  RuntimeServer build(config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    // with_hitl_storage is run as a task and its result is dereferenced at once; the server is
    // built with the test's ledger as its approval storage.
    auto built = test_support::run_task(
        builder_.build(std::move(config)).with_default_org_id(std::string(kOrg)).with_hitl_storage(ledger_));
    return std::move(*built);
  }

  // A fresh runtime over `server` with the tools, one stand-in per interceptor and a client
  // registered with `api_key` (none: the local development principal).
  void serve(std::vector<Interceptor> interceptors, std::optional<RuntimeServer> server = std::nullopt,
             std::optional<std::string> api_key = std::nullopt) {
    client_.reset();
    interceptors_.clear();
    guarded_.reset();
    tools_.reset();
    runtime_.reset();
    // With no server given, a default one is built over the ledger, so most cases need no config
    // of their own.
    runtime_.emplace(server ? std::move(*server) : build());
    tools_.emplace(runtime_->socket_path(), "tools", kTools, serve_tool, kToolsPermissions);
    guarded_.emplace(runtime_->socket_path(), "guarded", kGuarded, serve_tool, kGuardedPermissions);
    // Kept for expect_interceptors_saw: declared_[i] is the declaration of interceptors_[i].
    declared_ = std::move(interceptors);
    for (std::size_t i = 0; i < declared_.size(); ++i) {
      interceptors_.push_back(std::make_unique<ScriptedStandIn>(
          runtime_->socket_path(), "interceptor-" + std::to_string(i), interceptor_capabilities(declared_[i]),
          [reply = declared_[i].reply](const agent_proto::RequestMsg&) { return reply; }));
    }
    client_.emplace(runtime_->socket_path());
    // The client registers after the tools and interceptors, so they are all connected before any
    // call is made.
    ASSERT_TRUE(api_key ? client_->register_client("client", *api_key) : client_->register_client("client"));
  }

  // What the tools extensions were sent, in order ("tools" first, then "guarded").
  std::vector<Json> dispatched() const {
    // The order is by extension, not by time. A case that calls both extensions would list all
    // "tools" requests before any "guarded" ones.
    std::vector<Json> calls;
    for (const auto& request : tools_->requests()) calls.push_back(request.params);
    for (const auto& request : guarded_->requests()) calls.push_back(request.params);
    return calls;
  }

  // Checks that every interceptor was asked with exactly its expected payloads.
  void expect_interceptors_saw() const {
    for (std::size_t i = 0; i < declared_.size(); ++i) {
      SCOPED_TRACE("interceptor " + std::to_string(i));
      std::vector<Json> payloads;
      for (const auto& request : interceptors_[i]->requests()) {
        // Every request an interceptor gets must be an interceptor invocation for the hook it
        // declared; only the payloads are then compared in order.
        EXPECT_EQ(request.method, "interceptor.invoke");
        EXPECT_EQ(request.params.at("hook"), declared_[i].hook);
        payloads.push_back(request.params.at("payload"));
      }
      EXPECT_EQ(texts(payloads), texts(declared_[i].seen));
    }
  }

  // The ledger's record of `approval_id` once it exists; none when it never appears.
  std::optional<PendingApprovalRecord> record_of(const std::string& approval_id) {
    std::optional<PendingApprovalRecord> found;
    // Polls until the record appears. If it never does within eventually's bound, the result is
    // left empty and the callers' ASSERTs report it.
    test_support::eventually([&] {
      auto read = test_support::run_task(ledger_->get_pending_approval(approval_id));
      // The read may fail, or succeed with no record yet; only a present record ends the polling.
      if (read && read->has_value() && read->value()) found = *read->value();
      return found.has_value();
    });
    return found;
  }

  // Sends "approval.click" for `approval_id` and returns its correlation id.
  std::string click(std::string_view approval_id, std::string_view decision,
                    std::optional<std::string_view> reason = std::nullopt) {
    Json params{{"approval_id", approval_id}, {"decision", decision}};
    // Without a reason the params carry no "reason" key at all, which the denial case shows as a
    // null reason in the error details.
    if (reason) params["reason"] = *reason;
    return client_->request("approval.click", params);
  }

  // The Response of the request `correlation_id`.
  std::optional<agent_proto::ResponseMsg> reply_to(const std::string& correlation_id) {
    // Waits for the reply matching this correlation id and returns none if it never arrives.
    auto envelope = client_->receive_reply(correlation_id);
    if (!envelope) return std::nullopt;
    return StandInExtension::response_of(*envelope);
  }

  test_support::ServerBuilder builder_;
  // Built from builder_, so builder_ must stay declared first: members are initialised in
  // declaration order.
  test_support::SqliteTestDatabase database_{builder_.blocking()};
  // Shared between the test, which seeds and reads approvals, and each server built by build().
  std::shared_ptr<agent_storage::Storage> ledger_;
  std::optional<SocketRuntime> runtime_;
  std::optional<ScriptedStandIn> tools_;
  std::optional<ScriptedStandIn> guarded_;
  std::vector<Interceptor> declared_;
  // Parallel to declared_ by index.
  std::vector<std::unique_ptr<ScriptedStandIn>> interceptors_;
  std::optional<StandInExtension> client_;
};

// Every stage of a call of a registered tool, with the interceptors' answers of each kind: what
// each interceptor was asked, what reached a tool, and the answer. A call that ends in an error
// before the dispatch sends nothing to a tool and asks no after-hook.
TEST_F(ToolCallTest, EveryStageOfARegisteredToolCall) {
  // One tool call per row: the interceptors to run, the call's params, and either the result or
  // the error code and message, plus what the tools must have been sent.
  struct Case {
    std::string_view name;
    std::vector<Interceptor> interceptors;
    Json params;
    // When set, the call must succeed with exactly this result, compared as text; code and message
    // are then not read.
    std::optional<Json> result;  // none: the call fails
    FrameworkErrorCode code = FrameworkErrorCode::InternalError;
    std::string message;
    std::vector<Json> dispatched;
  };
  // Shared values used by many rows. search_q1 is the plainest call: "search" with {"q":1}.
  const Json q1{{"q", 1}};
  const Json q2{{"q", 2}};
  const Json search_q1{{"tool_name", "search"}, {"arguments", q1}};
  const Json srv_a{{"path", "/srv/a"}};
  const Json fetch_srv_a{{"tool_name", "fetch"}, {"arguments", srv_a}};
  // A short placeholder for an expected result that is absent.
  const auto none = std::nullopt;
  // Stands in for the code on rows that succeed, where it is never compared.
  const auto no_code = FrameworkErrorCode::InternalError;
  // An error reply used to make an interceptor fail; it reaches the client as PolicyViolation with
  // this message.
  const Json refusal = error_json("POLICY_VIOLATION", "refused by policy");
  const std::vector<Case> cases = {
      {"NoInterceptorLeavesTheCallAsItIs", {}, search_q1, echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"AbsentArgumentsAreAnEmptyObject",
       {before_hook(1, "observe", Json::object(), {before("search", Json::object())})},
       Json{{"tool_name", "search"}}, echoed("search", Json::object()), no_code, "",
       {sent("search", Json::object())}},
      {"NullArgumentsStayNull", {}, Json{{"tool_name", "search"}, {"arguments", nullptr}}, echoed("search", nullptr),
       no_code, "", {sent("search", nullptr)}},
      {"UnknownNameAsksBothHooks",
       {before_hook(1, "observe", Json::object(), {before("ghost", q1)}),
        after_hook("observe", Json::object(),
                   {after_failure("ghost", "ToolNotFound", "Tool 'ghost' not found in registry")})},
       Json{{"tool_name", "ghost"}, {"arguments", q1}}, none, FrameworkErrorCode::ToolNotFound,
       "Tool 'ghost' not found in registry", {}},
      {"ApprovalFlagIsShownAndHoldsNothing", {before_hook(1, "observe", Json::object(), {before("fetch", q1, true)})},
       Json{{"tool_name", "fetch"}, {"arguments", q1}}, echoed("fetch", q1), no_code, "", {sent("fetch", q1)}},
      {"ModifyRenamesTheCall",
       {before_hook(1, "modify", modified(fetch_srv_a), {before("search", q1)}),
        after_hook("observe", Json::object(), {after_success("fetch", echoed("fetch", srv_a))})},
       search_q1, echoed("fetch", srv_a), no_code, "", {sent("fetch", srv_a)}},
      {"RenamedCallIsCheckedAgainstItsOwnToolsPermissions",
       {before_hook(1, "modify", modified(Json{{"tool_name", "locked"}, {"arguments", srv_a}}), {before("search", q1)}),
        after_hook("observe", Json::object(), {})},
       search_q1, none, FrameworkErrorCode::ToolPermissionDenied,
       "tool.locked references fs_path '/srv/a' outside declared permissions", {}},
      {"ModifiedAsTextChangesNothing",
       {before_hook(1, "modify", Json{{"modified", "true"}, {"payload", fetch_srv_a}}, {before("search", q1)})},
       search_q1, echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"ModifiedAsOneChangesNothing",
       {before_hook(1, "modify", Json{{"modified", 1}, {"payload", fetch_srv_a}}, {before("search", q1)})}, search_q1,
       echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"ModifiedWithoutPayloadChangesNothing",
       {before_hook(1, "modify", Json{{"modified", true}}, {before("search", q1)})}, search_q1, echoed("search", q1),
       no_code, "", {sent("search", q1)}},
      {"ObservingInterceptorChangesNothing",
       {before_hook(1, "observe", modified(fetch_srv_a), {before("search", q1)})}, search_q1, echoed("search", q1),
       no_code, "", {sent("search", q1)}},
      {"NameThatIsNotATextKeepsTheRequestedName",
       {before_hook(1, "modify", modified(Json{{"tool_name", 5}, {"arguments", q2}}), {before("search", q1)})},
       search_q1, echoed("search", q2), no_code, "", {sent("search", q2)}},
      {"PayloadWithoutArgumentsSendsNull",
       {before_hook(1, "modify", modified(Json{{"tool_name", "fetch"}}), {before("search", q1)})}, search_q1,
       echoed("fetch", nullptr), no_code, "", {sent("fetch", nullptr)}},
      {"PayloadThatIsNotAnObjectKeepsTheNameAndSendsNull",
       {before_hook(1, "modify", modified(Json("rewritten")), {before("search", q1)})}, search_q1,
       echoed("search", nullptr), no_code, "", {sent("search", nullptr)}},
      {"ObservingSuspensionStopsTheWalk",
       {before_hook(1, "observe", suspension(kApprovedEarlier), {before("search", q1)}),
        before_hook(2, "observe", Json::object(), {})},
       search_q1, echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"SuspensionGoesOnWithThePayloadItStoppedAt",
       {before_hook(1, "modify", modified(Json{{"tool_name", "search"}, {"arguments", q2}}), {before("search", q1)}),
        before_hook(2, "modify", [&] {
          // A suspension that also asks to modify. The walk stops here and goes on with the
          // payload this interceptor was asked with ("search" with q2), not with its own
          // fetch_srv_a, and the priority-3 interceptor is never asked.
          Json answer = suspension(kApprovedEarlier);
          answer["modified"] = true;
          answer["payload"] = fetch_srv_a;
          return answer;
        }(), {Json{{"tool_name", "search"}, {"arguments", q2}}}),
        before_hook(3, "modify", modified(fetch_srv_a), {})},
       search_q1, echoed("search", q2), no_code, "", {sent("search", q2)}},
      {"IncompleteSuspensionIsAnOrdinaryAnswer",
       {before_hook(1, "modify", [&] {
          // Without "args_hash" the answer is no suspension: the modify is applied as usual, and
          // "never-recorded" needs no ledger record.
          Json answer = suspension("never-recorded");
          answer.erase("args_hash");
          answer["modified"] = true;
          answer["payload"] = Json{{"tool_name", "search"}, {"arguments", q2}};
          return answer;
        }(), {before("search", q1)})},
       search_q1, echoed("search", q2), no_code, "", {sent("search", q2)}},
      {"FailingObservingInterceptorEndsTheCall",
       {at("before_tool_execution", 1, "observe", ScriptedReply::error(refusal), {before("search", q1)}),
        before_hook(2, "observe", Json::object(), {}), after_hook("observe", Json::object(), {})},
       search_q1, none, FrameworkErrorCode::PolicyViolation, "refused by policy", {}},
      {"FiltersSeeThePayloadInPriorityOrder",
       {before_hook(5, "observe", Json::object(), {Json{{"tool_name", "fetch"}, {"arguments", q1}}},
                    Json{{"tool_name", "fetch"}}),
        before_hook(-1, "modify", modified(Json{{"tool_name", "fetch"}, {"arguments", q1}}), {before("search", q1)}),
        before_hook(3, "observe", Json::object(), {}, Json{{"tool_name", "search"}})},
       search_q1, echoed("fetch", q1), no_code, "", {sent("fetch", q1)}},
      {"OtherHookPointsAreNotAsked",
       {at("before_skill_call", 1, "observe", ScriptedReply::result(Json::object()), {}),
        at("before_model_call", 1, "observe", ScriptedReply::result(Json::object()), {})},
       search_q1, echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"AfterHookWithoutResultKeepsTheToolsResult",
       {after_hook("modify", modified(Json{{"tool_name", "search"}}), {after_success("search", echoed("search", q1))})},
       search_q1, echoed("search", q1), no_code, "", {sent("search", q1)}},
      {"AfterHookWithNullResultAnswersNull",
       {after_hook("modify", modified(Json{{"result", nullptr}}), {after_success("search", echoed("search", q1))})},
       search_q1, Json(nullptr), no_code, "", {sent("search", q1)}},
      {"AfterHookReplacesTheResult",
       {after_hook("modify", modified(Json{{"result", "replaced"}}), {after_success("search", echoed("search", q1))})},
       search_q1, Json("replaced"), no_code, "", {sent("search", q1)}},
      {"FailingAfterHookFailsASuccessfulCall",
       {at("after_tool_execution", 1, "observe", ScriptedReply::error(refusal),
           {after_success("search", echoed("search", q1))})},
       search_q1, none, FrameworkErrorCode::PolicyViolation, "refused by policy", {sent("search", q1)}},
      {"FailedToolKeepsItsErrorWhenTheAfterHookFails",
       {at("after_tool_execution", 1, "observe", ScriptedReply::error(refusal),
           {after_failure("broken", "ToolExecutionError", "tool broke")})},
       Json{{"tool_name", "broken"}, {"arguments", q1}}, none, FrameworkErrorCode::ToolExecutionError, "tool broke",
       {sent("broken", q1)}},
      {"FailedToolIgnoresTheAfterHooksResult",
       {after_hook("modify", modified(Json{{"result", 1}}),
                   {after_failure("broken", "ToolExecutionError", "tool broke")})},
       Json{{"tool_name", "broken"}, {"arguments", q1}}, none, FrameworkErrorCode::ToolExecutionError, "tool broke",
       {sent("broken", q1)}},
      {"PermissionRefusalSkipsTheDispatchAndTheAfterHook",
       {before_hook(1, "observe", Json::object(), {before("search", Json{{"path", "/etc/passwd"}})}),
        after_hook("observe", Json::object(), {})},
       Json{{"tool_name", "search"}, {"arguments", {{"path", "/etc/passwd"}}}}, none,
       FrameworkErrorCode::ToolPermissionDenied,
       "tool.search references fs_path '/etc/passwd' outside declared permissions", {}},
      {"MissingToolNameAsksNoOne",
       {before_hook(1, "observe", Json::object(), {}), after_hook("observe", Json::object(), {})},
       Json{{"arguments", q1}}, none, FrameworkErrorCode::ToolNotFound, "Missing 'tool_name' parameter", {}},
      {"ToolNameThatIsNotATextAsksNoOne", {before_hook(1, "observe", Json::object(), {})},
       Json{{"tool_name", Json::array({"search"})}}, none, FrameworkErrorCode::ToolNotFound,
       "Missing 'tool_name' parameter", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.interceptors);
    // call() blocks until the Response, so every interceptor and tool request of the call is
    // already recorded when the checks below read them.
    const auto response = client_->call("tool.call", c.params);
    if (c.result) {
      EXPECT_EQ(agent_proto::json::dump(test_support::result_of(response)), agent_proto::json::dump(*c.result));
    } else {
      const FrameworkError error = test_support::error_of(response);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      // No failure case expects a retryable error, whether it comes from the runtime or from an
      // interceptor's reply.
      EXPECT_FALSE(error.retryable);
    }
    // Failures before the dispatch must leave this empty; failures after it show the one request
    // the tool got.
    EXPECT_EQ(texts(dispatched()), texts(c.dispatched));
    expect_interceptors_saw();
  }
}

// A caller whose key holds only "read" is refused before any interceptor is asked.
TEST_F(ToolCallTest, AReadKeyIsRefusedBeforeAnyInterceptor) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // A low hashing cost keeps issuing and checking the key quick.
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  // Built before the key, because building sets the hashing cost the key is stored with.
  RuntimeServer built = build(std::move(config));
  const auto key = test_support::one_key(agent_auth::scope::Scope::read, std::string(kOrg));
  ASSERT_TRUE(key.has_value());
  // Both interceptors expect no payloads, so expect_interceptors_saw proves the refusal came
  // before either hook.
  serve({before_hook(1, "observe", Json::object(), {}), after_hook("observe", Json::object(), {})},
        std::move(built).with_api_key_store(key->store), key->text);
  const FrameworkError refused = test_support::error_of(client_->call("tool.call", Json{{"tool_name", "search"}}));
  EXPECT_EQ(refused.code, FrameworkErrorCode::AuthorizationDenied);
  // The message names the scope the RPC needs ("run") and the scope the key has.
  EXPECT_EQ(refused.message, "scope 'run' required to call this RPC; the connection's api_key has scope 'read'");
  EXPECT_TRUE(dispatched().empty());
  expect_interceptors_saw();
}

// The interceptor that suspends every call it is asked about under `approval_id` (target
// "search", digest "h1"), waiting `timeout_secs`.
Interceptor suspending(std::string_view approval_id, double timeout_secs, std::vector<Json> seen) {
  // Priority 2 puts it between a priority-1 interceptor, which is asked first, and a priority-3
  // one, which the suspension keeps from being asked.
  return before_hook(2, "observe", suspension(approval_id, "search", timeout_secs), std::move(seen));
}

// An approved call goes on with the payload it was suspended with: a later interceptor that
// would have changed it is never asked. The ledger's record holds that payload, the default
// organisation and the extension "runtime".
TEST_F(ToolCallTest, ApprovalGoesOnWithTheSuspendedPayload) {
  // The payload the priority-1 modify hands on. The suspension stops at it, and it is what the
  // tool finally receives.
  const Json suspended{{"tool_name", "search"}, {"arguments", {{"v", "suspended"}}}};
  serve({before_hook(1, "modify", modified(suspended), {before("search", Json{{"v", "original"}})}),
         suspending("ap-approve", 30.0, {suspended}),
         before_hook(3, "modify", modified(Json{{"tool_name", "search"}, {"arguments", {{"v", "later"}}}}), {}),
         after_hook("observe", Json::object(), {after_success("search", echoed("search", Json{{"v", "suspended"}}))})});
  // request() returns at once: the call's Response only comes after the approval is decided, so
  // the decision has to be made first.
  const std::string call =
      client_->request("tool.call", Json{{"tool_name", "search"}, {"arguments", {{"v", "original"}}}});
  const auto pending = record_of("ap-approve");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->data.decision, "pending");
  EXPECT_EQ(pending->data.tenant_id, kOrg);
  // The record names "runtime" as its extension, not the interceptor that suspended the call.
  EXPECT_EQ(pending->data.extension_id, "runtime");
  EXPECT_EQ(pending->data.target_kind, "tool");
  EXPECT_EQ(pending->data.target_name, "search");
  // The stored arguments are the whole payload at the suspension, tool name included, as compact
  // text.
  EXPECT_EQ(pending->data.arguments_json, agent_proto::json::dump(suspended));
  // Nothing is dispatched while the approval is pending.
  EXPECT_TRUE(dispatched().empty());

  const std::string clicked = click("ap-approve", "approve");
  // The click gets its own Response before the suspended call's answer is read.
  EXPECT_TRUE(reply_to(clicked)->result.has_value());
  const auto answer = reply_to(call);
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(answer)),
            agent_proto::json::dump(echoed("search", Json{{"v", "suspended"}})));
  EXPECT_EQ(texts(dispatched()), texts({sent("search", Json{{"v", "suspended"}})}));
  expect_interceptors_saw();
  // The click's decision is what the ledger now holds for the id.
  EXPECT_EQ(record_of("ap-approve")->data.decision, "approve");
}

// A denial ends the call with APPROVAL_DENIED and the clicker's reason, or "no reason given":
// nothing is dispatched and no after-hook is asked.
TEST_F(ToolCallTest, DenialEndsTheCallWithItsReason) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> reason;
    std::string message;
    Json reason_detail;
  };
  // Without a reason, the message says "no reason given" and the details carry a null reason,
  // because click() then sends no "reason" key.
  const std::vector<Case> cases = {
      {"WithReason", "too risky", "human-in-the-loop denied search: too risky", Json("too risky")},
      {"WithoutReason", std::nullopt, "human-in-the-loop denied search: no reason given", Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct id per row: the ledger outlives serve(), so reusing an id would find the previous
    // row's decision.
    const std::string id = "ap-deny-" + std::string(c.name);
    serve({suspending(id, 30.0, {before("search", Json::object())}), after_hook("observe", Json::object(), {})});
    const std::string call = client_->request("tool.call", Json{{"tool_name", "search"}});
    ASSERT_TRUE(record_of(id).has_value());
    const std::string clicked = click(id, "deny", c.reason);
    EXPECT_TRUE(reply_to(clicked)->result.has_value());
    const FrameworkError denied = test_support::error_of(reply_to(call));
    EXPECT_EQ(denied.code, FrameworkErrorCode::ApprovalDenied);
    EXPECT_EQ(denied.message, c.message);
    // A missing details value is dumped as null, so it fails the comparison instead of throwing.
    EXPECT_EQ(agent_proto::json::dump(denied.details.value_or(Json())),
              agent_proto::json::dump(Json{{"approval_id", id},
                                           {"reason", c.reason_detail},
                                           {"target_kind", "tool"},
                                           {"target_name", "search"}}));
    EXPECT_TRUE(dispatched().empty());
    expect_interceptors_saw();
  }
}

// An approval nobody decides in time ends the call with APPROVAL_TIMED_OUT, and the ledger holds
// the denial by time-out.
TEST_F(ToolCallTest, AnUndecidedApprovalTimesOut) {
  // A 0.2 s limit that nobody clicks within; the after-hook must still not be asked.
  serve({suspending("ap-late", 0.2, {before("search", Json::object())}), after_hook("observe", Json::object(), {})});
  // call() blocks until the time-out ends the call.
  const FrameworkError timed_out = test_support::error_of(client_->call("tool.call", Json{{"tool_name", "search"}}));
  EXPECT_EQ(timed_out.code, FrameworkErrorCode::ApprovalTimedOut);
  EXPECT_EQ(timed_out.message, "human-in-the-loop approval timed out for search");
  const auto record = record_of("ap-late");
  ASSERT_TRUE(record.has_value());
  // A time-out is stored as a denial whose reason is "approval_timed_out".
  EXPECT_EQ(record->data.decision, "deny");
  EXPECT_EQ(record->data.reason, "approval_timed_out");
  EXPECT_TRUE(dispatched().empty());
  expect_interceptors_saw();
}

// An approval id decided earlier answers at once for the same call; the same id for another call
// (another tool name) is refused without waiting.
TEST_F(ToolCallTest, AnApprovalIdServesOnlyTheCallItWasIssuedFor) {
  serve({});
  // Suspends every call under "ap-once", naming the called tool as the target.
  const Interceptor declaration = before_hook(1, "observe", Json::object(), {});
  ScriptedStandIn suspender(runtime_->socket_path(), "suspender", interceptor_capabilities(declaration),
                            [](const agent_proto::RequestMsg& request) {
                              // Names whatever tool the payload names as the target, so every call
                              // is suspended under "ap-once" for its own tool.
                              const std::string target = request.params.at("payload").value("tool_name", "");
                              return ScriptedReply::result(suspension("ap-once", target));
                            });
  // The first call waits on the still-undecided "ap-once".
  const std::string first = client_->request("tool.call", Json{{"tool_name", "search"}});
  ASSERT_TRUE(record_of("ap-once").has_value());
  EXPECT_TRUE(reply_to(click("ap-once", "approve"))->result.has_value());
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(reply_to(first))),
            agent_proto::json::dump(echoed("search", Json::object())));

  // No click this time: the recorded approval answers.
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(client_->call("tool.call", Json{{"tool_name", "search"}}))),
            agent_proto::json::dump(echoed("search", Json::object())));

  // "ap-once" was issued for "search"; asked again for "fetch", it refuses at once without any
  // click.
  const FrameworkError refused = test_support::error_of(client_->call("tool.call", Json{{"tool_name", "fetch"}}));
  EXPECT_EQ(refused.code, FrameworkErrorCode::ApprovalDenied);
  EXPECT_EQ(refused.message, "human-in-the-loop denied fetch: approval id was issued for a different call");
  // Only the two "search" calls reached a tool; the refused "fetch" call reached none.
  EXPECT_EQ(texts(dispatched()), texts({sent("search", Json::object()), sent("search", Json::object())}));
  // The suspender is asked once per call, three in all, including the refused one.
  EXPECT_EQ(suspender.requests().size(), 3U);
}

// In multi-tenant operation the approval belongs to the caller's organisation, not to the
// server's default one.
TEST_F(ToolCallTest, WithSeveralOrganisationsTheApprovalIsTheCallersOrganisations) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // multi_tenant makes the caller's key decide the organisation, not the server's default
  // organisation.
  config.multi_tenant = true;
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  // Built first: building sets the process-wide hashing cost the key is stored with.
  RuntimeServer built = build(std::move(config));
  // A second organisation in the ledger, which the key store below also reads.
  const auto org = test_support::run_task(ledger_->create_org("org-b"));
  ASSERT_TRUE(org && org->has_value());
  // A "run" key, so the caller may call tools, issued in the new organisation.
  const test_support::IssuedKey key =
      test_support::issue_key(*ledger_, agent_auth::scope::Scope::run, org->value().id);
  serve({suspending("ap-tenant", 30.0, {before("search", Json::object())})},
        std::move(built).with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(ledger_)), key.text);
  const std::string call = client_->request("tool.call", Json{{"tool_name", "search"}});
  const auto pending = record_of("ap-tenant");
  ASSERT_TRUE(pending.has_value());
  // The record carries the caller's organisation, not kOrg, which build() set as the default.
  EXPECT_EQ(pending->data.tenant_id, org->value().id);
  EXPECT_TRUE(reply_to(click("ap-tenant", "approve"))->result.has_value());
  EXPECT_EQ(agent_proto::json::dump(test_support::result_of(reply_to(call))),
            agent_proto::json::dump(echoed("search", Json::object())));
}

// A click that races the time-out: whichever the ledger recorded first is what the call answers.
TEST_F(ToolCallTest, AClickRacingTheTimeOutAgreesWithTheLedger) {
  // Limits short enough that the click and the time-out can land in either order, and not the same
  // one on every run.
  const std::vector<double> limits = {0.001, 0.005, 0.01, 0.02, 0.05};
  for (std::size_t i = 0; i < limits.size(); ++i) {
    SCOPED_TRACE(limits[i]);
    const std::string id = "ap-race-" + std::to_string(i);
    // Each limit gets a fresh runtime and its own approval id over the same ledger.
    serve({suspending(id, limits[i], {before("search", Json::object())})});
    const std::string call = client_->request("tool.call", Json{{"tool_name", "search"}});
    ASSERT_TRUE(record_of(id).has_value());
    const std::string clicked = click(id, "approve");
    // Both replies are awaited together, since either may arrive first.
    const auto replies = client_->receive_replies({call, clicked});
    const auto answer = StandInExtension::response_of(replies.at(call));
    ASSERT_TRUE(answer.has_value());
    const auto record = record_of(id);
    ASSERT_TRUE(record.has_value());
    // Whichever decision the ledger holds decides what the call must have answered: a success with
    // one dispatch, or a time-out with none.
    if (record->data.decision == "approve") {
      ASSERT_FALSE(answer->error.has_value()) << answer->error->text();
      EXPECT_EQ(texts(dispatched()), texts({sent("search", Json::object())}));
    } else {
      // Otherwise the time-out won and the ledger holds its denial reason.
      EXPECT_EQ(record->data.reason, "approval_timed_out");
      ASSERT_TRUE(answer->error.has_value());
      EXPECT_EQ(answer->error->code, FrameworkErrorCode::ApprovalTimedOut);
      EXPECT_TRUE(dispatched().empty());
    }
  }
}

// Script tools: callable once "skill.load" activated their skill, asked about at
// "before_skill_call" with the skill's approval flag and the script's path, run by the runtime,
// and seen by the same after-hook as registered tools.
TEST(ScriptToolCallTest, ActivatedSkillsScriptsAreCalledThroughTheirHooks) {
  test_support::SkillRuntime skills;
  test_support::SkillFiles guarded{"pdf", "Read PDF files.", std::nullopt, {{"extract.sh", "#!/bin/sh\ncat\n"}}};
  // The flag set on the skill reaches the before_skill_call payload as requires_approval.
  guarded.requires_approval = true;
  const std::filesystem::path pdf = skills.add(guarded);
  const std::filesystem::path plain =
      skills.add(test_support::SkillFiles{"notes", "Take notes.", std::nullopt, {{"echo.sh", "#!/bin/sh\ncat\n"}}});
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.sandbox.mode = agent_sandbox::policy::SandboxMode::bypass;
  skills.start(config);
  std::vector<Json> before_skill;
  std::vector<Json> before_tool;
  std::vector<Json> after;
  const auto observer = [](std::string hook) {
    return Json{{"interceptors", Json::array({Json{{"hook", hook}, {"priority", 1}, {"mode", "observe"}}})}};
  };
  const ReplyScript answer = [](const agent_proto::RequestMsg&) { return ScriptedReply::result(Json::object()); };
  // One observer per hook point, so the test can see which hook each call was shown at.
  ScriptedStandIn skill_hook(skills.runtime().socket_path(), "skill-hook", observer("before_skill_call"), answer);
  ScriptedStandIn tool_hook(skills.runtime().socket_path(), "tool-hook", observer("before_tool_execution"), answer);
  ScriptedStandIn after_hook(skills.runtime().socket_path(), "after-hook", observer("after_tool_execution"), answer);
  const Json arguments{{"n", 1}};

  // Before activation the name is no tool at all.
  EXPECT_EQ(skills.text_of(skills.call("tool.call", Json{{"tool_name", "pdf.extract.sh"}, {"arguments", arguments}})),
            "error [ToolNotFound] Tool 'pdf.extract.sh' not found in registry");
  ASSERT_TRUE(skills.call("skill.load", Json{{"name", "pdf"}}).result.has_value());
  ASSERT_TRUE(skills.call("skill.load", Json{{"name", "notes"}}).result.has_value());
  // Each script copies its input to its output, so the answer text is the arguments as sent.
  EXPECT_EQ(skills.text_of(skills.call("tool.call", Json{{"tool_name", "pdf.extract.sh"}, {"arguments", arguments}})),
            R"({"n":1})");
  EXPECT_EQ(skills.text_of(skills.call("tool.call", Json{{"tool_name", "notes.echo.sh"}, {"arguments", arguments}})),
            R"({"n":1})");

  const auto payloads = [](const ScriptedStandIn& stand_in) {
    std::vector<Json> seen;
    for (const auto& request : stand_in.requests()) seen.push_back(request.params.at("payload"));
    return texts(seen);
  };
  // Only the call made before activation reaches "before_tool_execution"; calls of activated
  // scripts go to "before_skill_call" instead.
  EXPECT_EQ(payloads(tool_hook), texts({before("pdf.extract.sh", arguments)}));
  // One payload per script call, with the skill's approval flag and the script's path under the
  // skill's "scripts" folder.
  EXPECT_EQ(payloads(skill_hook),
            texts({Json{{"arguments", arguments},
                        {"requires_approval", true},
                        {"script_path", (pdf / "scripts" / "extract.sh").string()},
                        {"skill_name", "pdf.extract.sh"}},
                   Json{{"arguments", arguments},
                        {"requires_approval", false},
                        {"script_path", (plain / "scripts" / "echo.sh").string()},
                        {"skill_name", "notes.echo.sh"}}}));
  // The after-hook sees all three calls, the unregistered one as a ToolNotFound failure, and the
  // scripts' results as successes shaped like those of registered tools.
  EXPECT_EQ(payloads(after_hook),
            texts({after_failure("pdf.extract.sh", "ToolNotFound", "Tool 'pdf.extract.sh' not found in registry"),
                   after_success("pdf.extract.sh", arguments), after_success("notes.echo.sh", arguments)}));
}

}  // namespace
}  // namespace agent_runtime::server
