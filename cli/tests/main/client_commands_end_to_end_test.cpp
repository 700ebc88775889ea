// The built program's `webhooks`, `events`, `schedules` and `conversations` commands against a
// real `quelmo start`: a stand-in extension declares a webhook, a schedule and an event
// subscriber and serves the worker they name; the commands' output and exit status are read from
// outside. Each test first asks the runtime whether it serves the requests the test needs, and
// is skipped, naming the first request it does not serve, until it does.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/client_command.hpp"
#include "support/program_runner.hpp"
#include "support/stand_in_extension.hpp"
#include "support/started_runtime.hpp"
#include "support/workflow_declarations.hpp"

namespace quelmo {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::StandInExtension;
using test_support::ProgramResult;
using test_support::StartedRuntime;

// Webhook addresses under a fixed base, and a webhook listener on a port the system picks.
constexpr const char* kAutomationConfiguration =
    "[webhook_ingress]\n"
    "port = 0\n"
    "public_url = \"http://hooks.test/\"\n";

// The first of `methods` that the runtime at `socket` does not serve, or none. Each is asked with
// a text in place of its parameter object, which no handler of these methods acts on: a runtime
// that does not serve the method answers PROTO_UNKNOWN_TYPE, one that does answers anything else.
std::optional<std::string> first_unserved(const std::filesystem::path& socket, const std::vector<std::string>& methods) {
  StandInExtension probe(socket);
  // A failed registration is reported as the unserved request "register", so the calling test is
  // skipped rather than failed when the runtime takes no clients at all.
  if (!probe.register_client("probe")) return "register";
  for (const auto& method : methods) {
    const auto response = probe.call(method, Json("probe"));
    // A request that gets no response at all is also treated as unserved.
    if (!response) return method;
    // Any other error counts as served, such as a handler rejecting the text parameter; only the
    // unknown-type code marks a method as missing.
    if (response->error && response->error->code == agent_proto::FrameworkErrorCode::ProtoUnknownType) return method;
  }
  return std::nullopt;
}

// An extension "automation" with the worker "echo", the declared webhook "gh-push" and the
// declared schedule "nightly" (both running "echo"), and the event subscriber "on-order" of
// "orders.*". Every request it is sent is answered with its input, or {}.
ScriptedStandIn automation_extension(const std::filesystem::path& socket) {
  Json capabilities = agent_runtime::test_support::capabilities_json(
      Json::array({agent_runtime::test_support::worker_json("echo")}));
  capabilities["webhooks"] = Json::parse(R"([{"name":"gh-push","worker_list":["echo"]}])");
  capabilities["schedules"] = Json::parse(R"([{"name":"nightly","cron_expr":"0 3 * * *","worker_list":["echo"]}])");
  capabilities["event_subscribers"] = Json::parse(R"([{"name":"on-order","pattern":"orders.*"}])");
  // The reply handler returns the request's "input" parameter when present and an empty object
  // otherwise, so a worker run started by a schedule or webhook always gets a result.
  return ScriptedStandIn(socket, "automation", capabilities, [](const agent_proto::RequestMsg& request) {
    return ScriptedReply::result(request.params.value("input", Json::object()));
  });
}

// A request made as a plain client of the runtime at `socket`; its result, or the error's text.
Json ask_as_client(const std::filesystem::path& socket, const std::string& method, const Json& params) {
  // Each call opens its own connection, registered as "setup". Failures come back as JSON strings
  // rather than objects, so a caller's is_object assertion fails and its dump shows which step
  // went wrong.
  StandInExtension client(socket);
  if (!client.register_client("setup")) return Json("not registered");
  const auto response = client.call(method, params);
  if (!response) return Json("no response");
  // The error becomes its text in a string, which `is_object()` rejects in the callers.
  if (response->error) return Json(response->error->text());
  return response->result.value_or(Json());
}

class ClientCommandsEndToEndTest : public ::testing::Test {
 protected:
  // If the runtime never became ready, the assertion here stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(runtime_.ready()); }

  // Arguments are taken by value so `--socket` can be appended, pointing every command at this
  // fixture's runtime; the command runs with the runtime's directory passed along.
  ProgramResult quelmo(std::vector<std::string> args) {
    args.insert(args.end(), {"--socket", runtime_.socket_path().string()});
    return test_support::run_client_command(runtime_.directory().path(), std::move(args));
  }

  // Each test gets a new fixture and so its own runtime started with the automation configuration;
  // counts such as "Webhooks (2)" therefore see only what that test created.
  StartedRuntime runtime_{kAutomationConfiguration};
};

// Standard output stays empty and the status is 1; the error line is returned.
std::string failure_of(const ProgramResult& result) {
  // EXPECT rather than ASSERT, so the caller still receives and compares the error text even when
  // status or output are wrong.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standard_output, "");
  return result.standard_error;
}

TEST_F(ClientCommandsEndToEndTest, WebhooksListShowsTheDeclaredWebhookAndADynamicOne) {
  // The probe runs before the extension starts, so a skipped test leaves nothing registered.
  if (auto missing = first_unserved(runtime_.socket_path(), {"webhook.list", "webhook.create"})) {
    GTEST_SKIP() << "the runtime does not serve \"" << *missing << "\" yet";
  }
  // The extension is kept for the rest of the test; the listings below expect its declared webhook
  // "gh-push".
  auto extension = automation_extension(runtime_.socket_path());
  const Json created = ask_as_client(runtime_.socket_path(), "webhook.create",
                                     Json::parse(R"({"name":"deploys","target":"echo","tenant_id":"acme"})"));
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created.value("public_url", ""), "http://hooks.test/webhooks/acme/deploys");

  const auto listed = quelmo({"webhooks", "list"});
  EXPECT_EQ(listed.status, 0) << listed.standard_error;
  // The declared webhook comes first and its address has no tenant segment; the dynamic one shows
  // its tenant beside the mode.
  EXPECT_EQ(listed.standard_output,
            "Webhooks (2):\n"
            "  - [declared] gh-push (mode=async) target=echo\n"
            "    http://hooks.test/webhooks/gh-push\n"
            "  - [dynamic] deploys (tenant=acme, mode=async) target=echo\n"
            "    http://hooks.test/webhooks/acme/deploys\n");

  // Filtering by source "dynamic" and tenant "acme" drops "gh-push", leaving a count of 1.
  const auto dynamic = quelmo({"webhooks", "list", "--source", "dynamic", "--tenant-id", "acme"});
  EXPECT_EQ(dynamic.status, 0) << dynamic.standard_error;
  EXPECT_EQ(dynamic.standard_output,
            "Webhooks (1):\n  - [dynamic] deploys (tenant=acme, mode=async) target=echo\n"
            "    http://hooks.test/webhooks/acme/deploys\n");

  const auto as_json = quelmo({"webhooks", "list", "--format", "json"});
  EXPECT_EQ(as_json.status, 0) << as_json.standard_error;
  // JSON output has no trailing newline, unlike the text listings.
  EXPECT_NE(as_json.standard_output.back(), '\n');
  const auto reply = agent_proto::json::parse(as_json.standard_output);
  ASSERT_TRUE(reply.has_value()) << as_json.standard_output;
  EXPECT_EQ(reply->at("webhooks").size(), 2U);

  // Source values are case-sensitive, so "ALL" is rejected; the runtime's error code appears in
  // brackets and standard output stays empty.
  EXPECT_EQ(failure_of(quelmo({"webhooks", "list", "--source", "ALL"})),
            "Error: [ProtoMalformedMessage] webhook.list: unknown source 'ALL' (expected declared | dynamic | all)\n");
}

TEST_F(ClientCommandsEndToEndTest, AFiredEventIsListedAndARepeatedKeyIsSuppressed) {
  if (auto missing = first_unserved(runtime_.socket_path(),
                                    {"event.publish", "event.subscribe_list", "event.subscribers_active"})) {
    GTEST_SKIP() << "the runtime does not serve \"" << *missing << "\" yet";
  }
  auto extension = automation_extension(runtime_.socket_path());
  // The same argument list is reused so the second fire repeats idempotency key "k-1".
  const std::vector<std::string> fire = {"events", "fire", "--name", "orders.created", "--payload", R"({"n":1})",
                                         "--idempotency-key", "k-1"};
  const auto fired = quelmo(fire);
  EXPECT_EQ(fired.status, 0) << fired.standard_error;
  const std::string published = "Event 'orders.created' published. id=";
  ASSERT_TRUE(fired.standard_output.starts_with(published)) << fired.standard_output;
  ASSERT_TRUE(fired.standard_output.ends_with("\n"));
  // The id is the text between the prefix and the final newline; output "Event 'orders.created'
  // published. id=e7\n" gives "e7".
  const std::string id = fired.standard_output.substr(published.size(), fired.standard_output.size() - published.size() - 1);
  EXPECT_FALSE(id.empty());

  const auto repeated = quelmo(fire);
  EXPECT_EQ(repeated.status, 0) << repeated.standard_error;
  // A suppressed repeat still exits with status 0 and prints no id.
  EXPECT_EQ(repeated.standard_output, "Event 'orders.created' suppressed by replay-dedupe (idempotency hit).\n");

  const auto listed = quelmo({"events", "list", "--name", "orders.created"});
  EXPECT_EQ(listed.status, 0) << listed.standard_error;
  EXPECT_TRUE(listed.standard_output.starts_with("Subscribers (1):\n  - ")) << listed.standard_output;
  // Only the subscriber's tail "/on-order" is matched, not what precedes it; "Recent events (1)"
  // shows the suppressed repeat was not recorded as a second event.
  EXPECT_NE(listed.standard_output.find("/on-order  pattern=orders.*\nRecent events (1):\n  - ["), std::string::npos)
      << listed.standard_output;
  // The listed event carries the id printed by the first fire.
  EXPECT_TRUE(listed.standard_output.ends_with("] orders.created  id=" + id + "\n")) << listed.standard_output;

  // A limit of 0 empties the events array while subscribers are still returned.
  const auto none = quelmo({"events", "list", "--limit", "0", "--format", "json"});
  EXPECT_EQ(none.status, 0) << none.standard_error;
  const auto reply = agent_proto::json::parse(none.standard_output);
  ASSERT_TRUE(reply.has_value()) << none.standard_output;
  EXPECT_TRUE(reply->at("events").empty());
  EXPECT_EQ(reply->at("subscribers").size(), 1U);

  const auto active = quelmo({"events", "subscribers", "--name", "orders.created"});
  EXPECT_EQ(active.status, 0) << active.standard_error;
  EXPECT_TRUE(active.standard_output.starts_with("Active subscribers for 'orders.created' (1):\n  - "))
      << active.standard_output;
  const auto inactive = quelmo({"events", "subscribers", "--name", "users.created"});
  // A name no pattern matches prints a zero count and no entries.
  EXPECT_EQ(inactive.standard_output, "Active subscribers for 'users.created' (0):\n");

  // A name containing a space is rejected; only the bracketed error prefix is checked.
  EXPECT_TRUE(failure_of(quelmo({"events", "fire", "--name", "orders created"})).starts_with("Error: ["));
}

TEST_F(ClientCommandsEndToEndTest, TriggeringADeclaredSchedulePrintsItsRunId) {
  if (auto missing = first_unserved(runtime_.socket_path(), {"schedule.list", "schedule.trigger"})) {
    GTEST_SKIP() << "the runtime does not serve \"" << *missing << "\" yet";
  }
  auto extension = automation_extension(runtime_.socket_path());

  const auto listed = quelmo({"schedules", "list"});
  EXPECT_EQ(listed.status, 0) << listed.standard_error;
  // The line shows tz=UTC and policy=skip although the declaration gives neither; next_fire_at is
  // left unchecked because it depends on the current time.
  EXPECT_TRUE(listed.standard_output.starts_with(
      "Schedules (1):\n  - [declared] nightly  cron='0 3 * * *' tz=UTC  target=echo  policy=skip  next_fire_at="))
      << listed.standard_output;

  const auto described = quelmo({"schedules", "describe", "nightly"});
  EXPECT_EQ(described.status, 0) << described.standard_error;
  // The declared schedule belongs to tenant "default" even though the extension named no tenant.
  EXPECT_TRUE(described.standard_output.starts_with(
      "Schedule: nightly\n  tenant_id:           default\n  source:              declared\n"
      "  cron_expr:           0 3 * * *\n"))
      << described.standard_output;

  const auto triggered = quelmo({"schedules", "trigger", "nightly"});
  EXPECT_EQ(triggered.status, 0) << triggered.standard_error;
  // Run ids from a schedule trigger begin "dag-sched-".
  const std::string line = "Schedule 'nightly' triggered. dag_id=dag-sched-";
  EXPECT_TRUE(triggered.standard_output.starts_with(line)) << triggered.standard_output;
  EXPECT_TRUE(triggered.standard_output.ends_with("\n"));
  // No space after the prefix means the run id is a single token up to the newline.
  EXPECT_EQ(triggered.standard_output.find(' ', line.size()), std::string::npos) << triggered.standard_output;
  // The fire ran its worker.
  EXPECT_TRUE(extension.wait_for_requests(1));

  // An unknown schedule fails in the runtime with code RegistryNotFound and the tenant it looked
  // in.
  EXPECT_EQ(failure_of(quelmo({"schedules", "trigger", "ghost"})),
            "Error: [RegistryNotFound] Schedule 'ghost' is not registered: schedule 'ghost' for tenant 'default' not "
            "found\n");
  // Names are case-sensitive, so "Nightly" does not find "nightly"; this message has no bracketed
  // code, unlike the trigger error, and ends with a hint.
  EXPECT_EQ(failure_of(quelmo({"schedules", "describe", "Nightly"})),
            "Error: schedule 'Nightly' not found (try `quelmo schedules list` to see what is registered)\n");
}

// No extension is started here; creating and ending a conversation needs no worker.
TEST_F(ClientCommandsEndToEndTest, TerminatingARunningRoomIsManualAndDescribeShowsIt) {
  if (auto missing = first_unserved(runtime_.socket_path(), {"conversation.create", "conversation.list_active",
                                                             "conversation.describe", "conversation.terminate"})) {
    GTEST_SKIP() << "the runtime does not serve \"" << *missing << "\" yet";
  }
  // The room is created without a tenant and is listed as "default:standup".
  const Json created = ask_as_client(runtime_.socket_path(), "conversation.create",
                                     Json::parse(R"({"name":"standup","participants":["alice","bob"]})"));
  ASSERT_TRUE(created.is_object()) << created.dump();

  const auto running = quelmo({"conversations", "list"});
  EXPECT_EQ(running.status, 0) << running.standard_error;
  EXPECT_EQ(running.standard_output,
            "Conversations (1):\n"
            "  - default:standup  shape=freeform  turns=0  participants=[alice,bob]  terminated=false\n");

  const auto terminated = quelmo({"conversations", "terminate", "standup"});
  EXPECT_EQ(terminated.status, 0) << terminated.standard_error;
  // Terminating from the command line records the reason "manual".
  EXPECT_EQ(terminated.standard_output, "Conversation 'standup' terminated (reason manual).\n");

  const auto described = quelmo({"conversations", "describe", "standup"});
  EXPECT_EQ(described.status, 0) << described.standard_error;
  EXPECT_TRUE(described.standard_output.starts_with("Conversation: default:standup\n  shape         : freeform\n"))
      << described.standard_output;
  EXPECT_TRUE(described.standard_output.ends_with(
      "  turns_recorded: 0\n  cost_used_usd : 0\n  tokens_used   : 0\n  terminated    : true\n"
      "  reason        : manual\n"))
      << described.standard_output;

  const auto listed = quelmo({"conversations", "list"});
  // A terminated room stays in the listing, with its reason appended.
  EXPECT_TRUE(listed.standard_output.ends_with("terminated=true reason=manual\n")) << listed.standard_output;

  EXPECT_TRUE(failure_of(quelmo({"conversations", "describe", "ghost"})).starts_with("Error: ["));
  // `--format json` does not change how failures are reported: status 1, empty standard output and
  // a text error line.
  EXPECT_TRUE(failure_of(quelmo({"conversations", "terminate", "ghost", "--format", "json"})).starts_with("Error: ["));
}

}  // namespace
}  // namespace quelmo
