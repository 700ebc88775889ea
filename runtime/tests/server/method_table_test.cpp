// The request method table over handlers that record their calls: exact byte matching of the
// method name, each row's scope taken from the scope data, and the order of refusals (unknown
// name, then scope) before any handler runs, also for the methods that spend money, run work or
// install code when the caller holds only "read".

#include "agent_runtime/server/method_table.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/server/method_scopes.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::RequestMsg;
using namespace std::string_view_literals;

// What the recording handler saw: one entry per call.
struct Seen {
  // The params, principal and connection handle exactly as the dispatcher passed them to the
  // handler.
  Json params;
  auth::Principal caller;
  std::string handle;
};
// Written by the handler on the test's thread only (run_task runs one io_context thread).
std::vector<Seen>& seen_calls() {
  // Shared by every test in the file; SetUp clears it, so each test sees only its own calls.
  static std::vector<Seen> calls;
  return calls;
}

// Echoes the "name" parameter back as text, or null when there is none; with params `[1]`, as in
// the admitted-calls test, the reply is `{"name":null}`.
agent_async::Task<MethodResult> recording_handler(std::shared_ptr<const RuntimeServer> /*server*/, const Json& params,
                                                  const auth::Principal& caller, const std::string& handle) {
  seen_calls().push_back(Seen{params, caller, handle});
  const auto name = RequestParams(params).text("name");
  co_return Json{{"name", name ? Json(std::string(*name)) : Json(nullptr)}};
}

// Always fails with a code, message and details, so the test can check that a handler's error
// passes through dispatch untouched.
agent_async::Task<MethodResult> failing_handler(std::shared_ptr<const RuntimeServer> /*server*/, const Json& /*params*/,
                                                const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  co_return std::unexpected(
      agent_proto::FrameworkError(FrameworkErrorCode::RegistryNotFound, "Tool 'x' is not registered")
          .with_details(Json{{"tool", "x"}}));
}

// One row for each method the tests call; "registry.describe_tool" is the only row on the failing
// handler.
constexpr std::array<MethodRow, 9> kRows{{
    {"runtime.status", recording_handler},
    {"registry.describe_tool", failing_handler},
    {"tool.call", recording_handler},
    {"session.save", recording_handler},
    {"skill.install", recording_handler},
    {"workflow.run", recording_handler},
    {"llm.complete", recording_handler},
    {"webhook.create", recording_handler},
    {"approval.get", recording_handler},
}};

class MethodTableTest : public testing::Test {
 protected:
  void SetUp() override {
    seen_calls().clear();
    // Three handles, one per scope; any other handle, such as "nobody", has no principal.
    principals_.insert_or_assign("reader", auth::Principal{"key-r", "org-1", Scope::read});
    principals_.insert_or_assign("runner", auth::Principal{"key-x", "org-1", Scope::run});
    principals_.insert_or_assign("owner", auth::Principal{"key-a", "org-1", Scope::admin});
  }

  // Builds a request whose third field is empty. If run_task gives back nothing, the result
  // becomes an InternalError "timed out", so the test fails on the value instead of dereferencing
  // an empty result.
  MethodResult call(const std::string& handle, std::string method, Json params = Json::object()) {
    const RequestMsg request{std::move(method), std::move(params), std::nullopt};
    // The server is null; both handlers ignore it.
    auto result = test_support::run_task(dispatch_request(table_, principals_, nullptr, handle, request));
    if (!result) return std::unexpected(agent_proto::FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*result);
  }

  MethodTable table_{kRows};
  PrincipalTable principals_;
};

TEST_F(MethodTableTest, FindsOnlyTheExactName) {
  struct Case {
    std::string_view method;
    bool served;
  };
  // The misses differ from a served name by case, by a space at either end, by one missing
  // character, by a trailing NUL (the `sv` literal keeps its length at 15), or are empty, a bare
  // prefix, a longer name, or real methods that have no row here.
  const std::vector<Case> cases = {
      {"runtime.status", true},  {"Runtime.status", false}, {"runtime.Status", false}, {"runtime.status ", false},
      {" runtime.status", false}, {"runtime.statu", false},  {"runtime.status\0"sv, false}, {"", false},
      {"runtime.", false},       {"tool.call", true},       {"tool.calls", false},      {"workflow.status", false},
      {"skill.list", false},
  };
  for (const auto& c : cases) {
    // Built from the view with its length, so the NUL case keeps its NUL in the trace.
    SCOPED_TRACE(std::string(c.method));
    const MethodTable::Entry* entry = table_.find(c.method);
    ASSERT_EQ(entry != nullptr, c.served);
    if (entry != nullptr) {
      // A hit must be the row for the very name asked for, not a near match.
      EXPECT_EQ(entry->name, c.method);
    }
  }
}

TEST_F(MethodTableTest, UnservedNamesAreRefusedBeforeTheScopeCheck) {
  // "skill.list" is a request method, but this table has no handler for it; "nobody" has no
  // principal, and is still told only that the method is unknown.
  for (const std::string method : {"Runtime.status", "runtime.status ", "", "workflow.status", "skill.list"}) {
    SCOPED_TRACE(method);
    // "nobody" has no principal, yet the unknown-method refusal wins over the authentication
    // refusal.
    const MethodResult result = call("nobody", method);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::ProtoUnknownType);
    // The name is echoed as given, so "runtime.status " keeps its trailing space and "" leaves
    // only the prefix.
    EXPECT_EQ(result.error().message, "Unknown RPC method: " + method);
    EXPECT_EQ(result.error().details, std::nullopt);
    EXPECT_FALSE(result.error().retryable);
  }
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(MethodTableTest, EveryRowCarriesTheScopeOfTheScopeData) {
  // The table holds exactly one entry per row.
  ASSERT_EQ(table_.entries().size(), kRows.size());
  for (const MethodTable::Entry& entry : table_.entries()) {
    // Each entry's scope must match what method_scope returns for its name, not a value set per
    // row.
    EXPECT_EQ(entry.scope, method_scope(entry.name)) << entry.name;
  }
  std::set<std::string_view> names;
  for (const MethodScope& method : kMethodScopes) names.insert(method.name);
  // The set drops duplicates, so this holds only if the scope data has kMethodCount distinct
  // names.
  EXPECT_EQ(names.size(), kMethodCount);
}

TEST(MethodScopesTest, OnlyWorkInstallationAndAdministrationNeedMoreThanRead) {
  // Every method that needs more than "read", apart from the conversation methods that need "run",
  // which are counted below.
  const std::map<std::string_view, Scope> beyond_read = {
      {"tool.call", Scope::run},
      {"worker.dispatch", Scope::run},
      {"llm.complete", Scope::run},
      {"llm.stream", Scope::run},
      {"workflow.run", Scope::run},
      {"workflow.run_stream", Scope::run},
      {"workflow.resume", Scope::run},
      {"workflow.cancel", Scope::run},
      {"session.save", Scope::run},
      {"session.delete", Scope::run},
      {"session.branch", Scope::run},
      {"session.checkpoint_create", Scope::run},
      {"session.checkpoint_restore", Scope::run},
      {"skill.load", Scope::run},
      {"context.gather", Scope::run},
      {"context.notify_mutation", Scope::run},
      {"context.notify_compaction", Scope::run},
      {"skill.install", Scope::admin},
      {"skill.validate", Scope::admin},
      {"webhook.create", Scope::webhook_admin},
      {"webhook.delete", Scope::webhook_admin},
      {"approval.click", Scope::run},
      {"event.publish", Scope::event_publish},
      {"schedule.create", Scope::schedule_admin},
      {"schedule.delete", Scope::schedule_admin},
      {"schedule.trigger", Scope::schedule_admin},
      {"conversation.terminate", Scope::conversation_admin},
      {"conversation.list_active", Scope::conversation_admin},
  };
  // Counts "conversation." methods outside the map; "conversation.terminate" and
  // "conversation.list_active" are matched by the map first.
  std::size_t conversation_run = 0;
  for (const MethodScope& method : kMethodScopes) {
    SCOPED_TRACE(std::string(method.name));
    const auto named = beyond_read.find(method.name);
    if (named != beyond_read.end()) {
      EXPECT_EQ(method.scope, named->second);
    } else if (method.name.starts_with("conversation.") && method.name != "conversation.describe") {
      EXPECT_EQ(method.scope, Scope::run);
      ++conversation_run;
    } else {
      EXPECT_EQ(method.scope, Scope::read);
    }
  }
  // Exactly 14 conversation methods must need "run", so adding or removing one without updating
  // this count fails.
  EXPECT_EQ(conversation_run, 14U);
  // Every map key must exist in the scope data, so a misspelled key fails instead of going
  // unchecked.
  for (const auto& [name, scope] : beyond_read) EXPECT_TRUE(method_scope(name).has_value()) << name;
}

TEST_F(MethodTableTest, ReadPrincipalIsRefusedWorkAndInstallationWithoutTheHandlerRunning) {
  struct Case {
    std::string method;
    Scope required;
  };
  const std::vector<Case> cases = {
      {"session.save", Scope::run}, {"skill.install", Scope::admin}, {"workflow.run", Scope::run},
      {"llm.complete", Scope::run}, {"tool.call", Scope::run},       {"webhook.create", Scope::webhook_admin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Params are given so that a handler run by mistake would leave a record with them; none may
    // exist.
    const MethodResult result = call("reader", c.method, Json{{"name", "x"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::AuthorizationDenied);
    // The text names the required scope and the caller's scope, which is "read" for this
    // principal.
    EXPECT_EQ(result.error().message, "scope '" + std::string(c.required.name()) +
                                          "' required to call this RPC; the connection's api_key has scope 'read'");
    EXPECT_EQ(result.error().details, (Json{{"principal_scope", "read"}, {"required_scope", c.required.name()}}));
  }
  EXPECT_TRUE(seen_calls().empty());

  // A caller without principal is refused as unauthenticated.
  const MethodResult anonymous = call("nobody", "runtime.status");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().code, FrameworkErrorCode::AuthenticationFailed);
  EXPECT_EQ(anonymous.error().message, "api_key rejected");
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(MethodTableTest, AdmittedCallsReachTheHandlerWithParamsPrincipalAndHandle) {
  // "runtime.status" needs only "read", so the reader is admitted and the handler echoes "a".
  const MethodResult status = call("reader", "runtime.status", Json{{"name", "a"}});
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, (Json{{"name", "a"}}));
  // Array params pass through unchanged; the handler finds no "name" in them and answers null.
  const MethodResult run = call("runner", "workflow.run", Json::array({1}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, (Json{{"name", nullptr}}));
  // Default params are an empty object, and the admin principal is admitted to an "admin" method.
  const MethodResult install = call("owner", "skill.install");
  ASSERT_TRUE(install.has_value());

  // Calls are recorded in call order, one record per admitted call.
  ASSERT_EQ(seen_calls().size(), 3U);
  EXPECT_EQ(seen_calls()[0].params, (Json{{"name", "a"}}));
  EXPECT_EQ(seen_calls()[0].caller, (auth::Principal{"key-r", "org-1", Scope::read}));
  EXPECT_EQ(seen_calls()[0].handle, "reader");
  EXPECT_EQ(seen_calls()[1].params, Json::array({1}));
  EXPECT_EQ(seen_calls()[1].caller.scope, Scope::run);
  EXPECT_EQ(seen_calls()[2].handle, "owner");

  // A handler's error comes back unchanged.
  const MethodResult failed = call("reader", "registry.describe_tool");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(failed.error().message, "Tool 'x' is not registered");
  EXPECT_EQ(failed.error().details, (Json{{"tool", "x"}}));
}

}  // namespace
}  // namespace agent_runtime::server
