// The built program's one-request client commands (`webhooks`, `events`, `schedules`,
// `conversations`) against the scripted stand-in runtime: the parameters each sends for each
// combination of options, what it prints of a reply in both formats, the inputs it refuses before
// connecting, and the errors that leave standard output empty.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/client_command.hpp"
#include "support/fake_runtime.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo {
namespace {

using agent_proto::Envelope;
using agent_proto::Json;
using agent_sdk::test_support::FakeAction;
using agent_sdk::test_support::FakeRuntime;
using test_support::ProgramResult;
using test_support::TempDir;

// The replies of a runtime that holds one webhook, one subscriber and event, two schedules of
// the same name (declared first) and one ended room.
std::map<std::string, Json> client_command_replies() {
  // Each key is a request method and each value is the result the scripted runtime returns for it.
  // The output tests depend on these exact values. For example, the two "nightly" entries,
  // declared first and dynamic second, decide which one `schedules describe nightly` prints.
  return {
      {"webhook.list", Json::parse(R"({"webhooks":[{"name":"gh-push","source":"dynamic","tenant_id":"acme",
           "response_mode":"async","worker_list":["triage","notify"],"public_url":"/webhooks/acme/gh-push"}]})")},
      {"event.subscribe_list", Json::parse(R"({"subscribers":[{"extension_name":"billing","subscriber_name":"s",
           "pattern":"orders.*"}],"events":[{"emitted_at":"2030-01-01T00:00:00+00:00","name":"orders.created",
           "id":"e-1"}]})")},
      {"event.subscribers_active", Json::parse(R"({"subscribers":[]})")},
      {"event.publish", Json::parse(R"({"accepted":true,"deduped":false,"event_id":"e-2"})")},
      {"schedule.list", Json::parse(R"({"schedules":[
           {"name":"nightly","source":"declared","cron_expr":"0 3 * * *","worker_list":["a"],"next_fire_at":"t1"},
           {"name":"nightly","source":"dynamic","tenant_id":"acme","cron_expr":"0 4 * * *","target":"crew",
            "next_fire_at":"t2"}]})")},
      {"schedule.trigger", Json::parse(R"({"dag_id":"dag-sched-1","name":"nightly","tenant_id":"default"})")},
      {"conversation.list_active", Json::parse(R"({"conversations":[{"name":"standup","tenant_id":"acme",
           "shape":"status-sync","turns_recorded":12,"participants":["alice","bob"],"terminated":true,
           "termination_reason":"turn_cap"}]})")},
      {"conversation.describe", Json::parse(R"({"config":{"name":"standup","shape":"freeform","policy":"round-robin",
           "participants":["alice"]},"turns_recorded":2,"cost_used_usd":0.5,"tokens_used":10,"terminated":false})")},
      {"conversation.terminate", Json::parse(R"({"name":"standup","reason":"manual","terminated":true})")},
  };
}

// The same nine requests, each answered by a Response without a result.
std::map<std::string, Json> null_replies() {
  // The full map is copied only for its nine keys; every value is overwritten just below.
  std::map<std::string, Json> replies = client_command_replies();
  // A default-constructed Json is the null result, which the JSON-format cases of
  // AReplyWithoutAResultReadsAsAnEmptyObject see printed as "null".
  for (auto& [method, reply] : replies) reply = Json();
  return replies;
}

// `quelmo {args} --socket {the fake's socket}`.
ProgramResult run_against_fake(const TempDir& directory, const FakeRuntime& fake, std::vector<std::string> args) {
  // The socket option is appended after the command's own words, so the case lists below never
  // repeat it. ErrorsLeaveStandardOutputEmpty calls run_client_command directly because its cases
  // each need their own socket.
  args.insert(args.end(), {"--socket", fake.socket_path().string()});
  // args is a by-value parameter, so it is moved rather than copied into the runner.
  return test_support::run_client_command(directory.path(), std::move(args));
}

// The requests among `received`, in order.
std::vector<Envelope> requests_among(const std::vector<Envelope>& received) {
  // Envelopes of other types are dropped, such as the "register" envelope that refusing_answer
  // acknowledges. That way the size checks count only RPC calls.
  std::vector<Envelope> requests;
  for (const auto& envelope : received) {
    if (envelope.type == "request") requests.push_back(envelope);
  }
  return requests;
}

// Each case gets its own FakeRuntime, so received() holds only that case's traffic. Params are
// compared as dumped text, so key order and number form must match exactly. For example, --payload
// {"b":1,"a":"x"} is expected as {"a":"x","b":1}, and --limit 18446744073709551615 passes through
// unchanged. Only the lowercase "--source all" leaves source out, while "ALL" is sent as given. An
// empty --tenant-id is still sent as "".
TEST(ClientCommandsProgramTest, EachCommandSendsOneRequestWithExactlyTheParametersGiven) {
  TempDir directory;
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string params;
  };
  const std::vector<Case> cases = {
      {{"webhooks", "list"}, "webhook.list", "{}"},
      {{"webhooks", "list", "--source", "all"}, "webhook.list", "{}"},
      {{"webhooks", "list", "--source", "ALL"}, "webhook.list", R"({"source":"ALL"})"},
      {{"webhooks", "list", "--source", "dynamic", "--tenant-id", ""}, "webhook.list",
       R"({"source":"dynamic","tenant_id":""})"},
      {{"events", "list"}, "event.subscribe_list", "{}"},
      {{"events", "list", "--limit", "0"}, "event.subscribe_list", R"({"limit":0})"},
      {{"events", "list", "--tenant-id", "acme", "--name", "orders.created", "--limit", "18446744073709551615"},
       "event.subscribe_list", R"({"limit":18446744073709551615,"name":"orders.created","tenant_id":"acme"})"},
      {{"events", "list", "--tenant-id", ""}, "event.subscribe_list", R"({"tenant_id":""})"},
      {{"events", "subscribers", "--name", "orders.created"}, "event.subscribers_active", R"({"name":"orders.created"})"},
      {{"events", "fire", "--name", "orders.created"}, "event.publish", R"({"name":"orders.created","payload":{}})"},
      {{"events", "fire", "--name", "n", "--payload", "[1, 2]"}, "event.publish", R"({"name":"n","payload":[1,2]})"},
      {{"events", "fire", "--name", "n", "--payload", "42"}, "event.publish", R"({"name":"n","payload":42})"},
      {{"events", "fire", "--name", "n", "--payload", "null"}, "event.publish", R"({"name":"n","payload":null})"},
      {{"events", "fire", "--name", "n", "--payload", R"({"b":1,"a":"x"})", "--idempotency-key", "k-1", "--tenant-id", ""},
       "event.publish", R"({"idempotency_key":"k-1","name":"n","payload":{"a":"x","b":1},"tenant_id":""})"},
      {{"schedules", "list"}, "schedule.list", "{}"},
      {{"schedules", "list", "--source", "all"}, "schedule.list", "{}"},
      {{"schedules", "list", "--source", "ALL"}, "schedule.list", R"({"source":"ALL"})"},
      {{"schedules", "list", "--source", "declared", "--tenant-id", "acme"}, "schedule.list",
       R"({"source":"declared","tenant_id":"acme"})"},
      // `describe` lists without a source, and without its NAME.
      {{"schedules", "describe", "nightly"}, "schedule.list", "{}"},
      {{"schedules", "describe", "nightly", "--tenant-id", ""}, "schedule.list", R"({"tenant_id":""})"},
      {{"schedules", "trigger", "nightly"}, "schedule.trigger", R"({"name":"nightly"})"},
      {{"schedules", "trigger", "nightly", "--tenant-id", "acme"}, "schedule.trigger",
       R"({"name":"nightly","tenant_id":"acme"})"},
      {{"conversations", "list"}, "conversation.list_active", "{}"},
      {{"conversations", "list", "--tenant-id", ""}, "conversation.list_active", R"({"tenant_id":""})"},
      {{"conversations", "describe", "standup"}, "conversation.describe", R"({"name":"standup"})"},
      // No reason goes with a termination: the runtime records its own.
      {{"conversations", "terminate", "standup"}, "conversation.terminate", R"({"name":"standup"})"},
      {{"conversations", "terminate", "standup", "--tenant-id", "acme"}, "conversation.terminate",
       R"({"name":"standup","tenant_id":"acme"})"},
  };
  for (const auto& c : cases) {
    // The label joins the first two words with the expected params, which keeps apart cases of the
    // same command that differ only in options.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " -> " + c.params);
    // Constructed inside the loop so no case sees envelopes left by an earlier one.
    FakeRuntime fake(agent_sdk::test_support::canned_answers(client_command_replies()));
    const auto result = run_against_fake(directory, fake, c.args);
    EXPECT_EQ(result.status, 0) << result.standard_error;
    const auto requests = requests_among(fake.received());
    // Exactly one request is expected. This also fails if `schedules describe` were to follow its
    // schedule.list call with a second request.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].payload.at("method"), c.method);
    EXPECT_EQ(agent_proto::json::dump(requests[0].payload.at("params")), c.params);
    // Every command, with any options, is expected to ask for a 30000 ms timeout.
    EXPECT_EQ(requests[0].payload.at("timeout_ms"), 30000);
  }
}

// A single fake serves every case because only the printed output is checked. `webhooks` JSON ends
// without "\n", while the other commands end with one. Text output fills in fields absent from the
// reply. For example, `schedules list` shows tz=UTC and policy=skip, and describe shows
// max_inflight 1, though the canned reply has none of these.
TEST(ClientCommandsProgramTest, RepliesArePrintedAsTextOrJsonWithEachCommandsLineEnd) {
  TempDir directory;
  FakeRuntime fake(agent_sdk::test_support::canned_answers(client_command_replies()));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"webhooks", "list"},
       "Webhooks (1):\n  - [dynamic] gh-push (tenant=acme, mode=async) target=triage,notify\n    /webhooks/acme/gh-push\n"},
      // `webhooks` prints its JSON as it is, without a line end.
      {{"webhooks", "list", "--format", "json"},
       "{\n  \"webhooks\": [\n    {\n      \"name\": \"gh-push\",\n      \"public_url\": \"/webhooks/acme/gh-push\",\n"
       "      \"response_mode\": \"async\",\n      \"source\": \"dynamic\",\n      \"tenant_id\": \"acme\",\n"
       "      \"worker_list\": [\n        \"triage\",\n        \"notify\"\n      ]\n    }\n  ]\n}"},
      {{"events", "list"},
       "Subscribers (1):\n  - billing/s  pattern=orders.*\nRecent events (1):\n"
       "  - [2030-01-01T00:00:00+00:00] orders.created  id=e-1\n"},
      {{"events", "subscribers", "--name", "orders.created", "--format", "json"}, "{\n  \"subscribers\": []\n}\n"},
      {{"events", "subscribers", "--name", "orders.created"}, "Active subscribers for 'orders.created' (0):\n"},
      {{"events", "fire", "--name", "orders.created"}, "Event 'orders.created' published. id=e-2\n"},
      {{"events", "fire", "--name", "orders.created", "--format", "json"},
       "{\n  \"accepted\": true,\n  \"deduped\": false,\n  \"event_id\": \"e-2\"\n}\n"},
      {{"schedules", "list"},
       "Schedules (2):\n  - [declared] nightly  cron='0 3 * * *' tz=UTC  target=a  policy=skip  next_fire_at=t1\n"
       "  - [dynamic] nightly  cron='0 4 * * *' tz=UTC  target=crew  policy=skip  next_fire_at=t2\n"},
      // The first entry of the name, in the reply's order.
      {{"schedules", "describe", "nightly"},
       "Schedule: nightly\n  source:              declared\n  cron_expr:           0 3 * * *\n"
       "  tz:                  UTC\n  worker_list:         [a]\n  max_inflight:        1\n"
       "  missed_fire_policy:  skip\n  next_fire_at:        t1\n"},
      // The entry alone, not the whole list.
      {{"schedules", "describe", "nightly", "--format", "json"},
       "{\n  \"cron_expr\": \"0 3 * * *\",\n  \"name\": \"nightly\",\n  \"next_fire_at\": \"t1\",\n"
       "  \"source\": \"declared\",\n  \"worker_list\": [\n    \"a\"\n  ]\n}\n"},
      {{"schedules", "trigger", "nightly"}, "Schedule 'nightly' triggered. dag_id=dag-sched-1\n"},
      {{"conversations", "list"},
       "Conversations (1):\n"
       "  - acme:standup  shape=status-sync  turns=12  participants=[alice,bob]  terminated=true reason=turn_cap\n"},
      {{"conversations", "describe", "standup"},
       "Conversation: standup\n  shape         : freeform\n  policy        : \"round-robin\"\n"
       "  participants  : [alice]\n  turns_recorded: 2\n  cost_used_usd : 0.5\n  tokens_used   : 10\n"
       "  terminated    : false\n"},
      {{"conversations", "terminate", "standup"}, "Conversation 'standup' terminated (reason manual).\n"},
      {{"conversations", "terminate", "standup", "--format", "json"},
       "{\n  \"name\": \"standup\",\n  \"reason\": \"manual\",\n  \"terminated\": true\n}\n"},
  };
  for (const auto& c : cases) {
    // The label ends with the last argument, so a trailing "json" tells a JSON case from its text
    // twin.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    const auto result = run_against_fake(directory, fake, c.args);
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, c.output);
    // A successful command writes nothing to standard error either.
    EXPECT_EQ(result.standard_error, "");
  }
}

// Every method answers with a null result. In text form the commands read it as an object without
// fields: counts print 0, absent strings print "?", absent numbers print 0 and terminated prints
// false. `events fire` prints a rejection, while `conversations terminate` still prints reason
// manual. In JSON form the null is printed as is, and `webhooks` again omits the line end.
TEST(ClientCommandsProgramTest, AReplyWithoutAResultReadsAsAnEmptyObject) {
  TempDir directory;
  FakeRuntime fake(agent_sdk::test_support::canned_answers(null_replies()));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"webhooks", "list"}, "Webhooks (0):\n"},
      {{"webhooks", "list", "--format", "json"}, "null"},
      {{"events", "list"}, "Subscribers (0):\nRecent events (0):\n"},
      {{"events", "fire", "--name", "n"}, "Event 'n' rejected.\n"},
      {{"events", "fire", "--name", "n", "--format", "json"}, "null\n"},
      {{"schedules", "list"}, "Schedules (0):\n"},
      {{"schedules", "list", "--format", "json"}, "null\n"},
      {{"schedules", "trigger", "nightly"}, "Schedule 'nightly' triggered. dag_id=?\n"},
      {{"schedules", "trigger", "nightly", "--format", "json"}, "null\n"},
      {{"conversations", "list"}, "Conversations (0):\n"},
      {{"conversations", "describe", "r"},
       "Conversation: ?\n  shape         : ?\n  policy        : null\n  participants  : []\n  turns_recorded: 0\n"
       "  cost_used_usd : 0\n  tokens_used   : 0\n  terminated    : false\n"},
      {{"conversations", "terminate", "r"}, "Conversation 'r' terminated (reason manual).\n"},
      {{"conversations", "terminate", "r", "--format", "json"}, "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    const auto result = run_against_fake(directory, fake, c.args);
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, c.output);
  }
  // describe is checked apart from the loop. A null reply holds no schedules, so the name is not
  // found: status 1, empty standard output, and the error on standard error.
  const auto described = run_against_fake(directory, fake, {"schedules", "describe", "nightly"});
  EXPECT_EQ(described.status, 1);
  EXPECT_EQ(described.standard_output, "");
  EXPECT_EQ(described.standard_error,
            "Error: schedule 'nightly' not found (try `quelmo schedules list` to see what is registered)\n");
}

// Each case fails on its --payload or its --format alone, before the fake sees anything. Format
// words are matched exactly, with no case folding or trimming, so "TEXT", "Json", "" and "text "
// are all refused.
TEST(ClientCommandsProgramTest, BadInputFailsBeforeAnyConnection) {
  TempDir directory;
  FakeRuntime fake(agent_sdk::test_support::canned_answers(client_command_replies()));
  // The one message every refused --format gets, quoting the word exactly as typed, including an
  // empty or space-padded word.
  const auto format_error = [&](const std::string& word) {
    return "Error: unknown --format '" + word + "' (expected 'text' or 'json')\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"events", "fire", "--name", "n", "--payload", "{"},
       "Error: --payload is not valid JSON: EOF while parsing an object at line 1 column 1\n"},
      // With both wrong, the payload is what is reported.
      {{"events", "fire", "--name", "n", "--payload", "{", "--format", "yaml"},
       "Error: --payload is not valid JSON: EOF while parsing an object at line 1 column 1\n"},
      {{"events", "fire", "--name", "n", "--payload", "orders"},
       "Error: --payload is not valid JSON: expected value at line 1 column 1\n"},
      {{"events", "fire", "--name", "n", "--format", "yaml"}, format_error("yaml")},
      {{"webhooks", "list", "--format", "TEXT"}, format_error("TEXT")},
      {{"events", "list", "--format", ""}, format_error("")},
      {{"events", "subscribers", "--name", "n", "--format", "Json"}, format_error("Json")},
      {{"schedules", "list", "--format", "text "}, format_error("text ")},
      {{"schedules", "describe", "nightly", "--format", "xml"}, format_error("xml")},
      {{"schedules", "trigger", "nightly", "--format", "xml"}, format_error("xml")},
      {{"conversations", "list", "--format", "csv"}, format_error("csv")},
      {{"conversations", "describe", "r", "--format", "csv"}, format_error("csv")},
      {{"conversations", "terminate", "r", "--format", "csv"}, format_error("csv")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    const auto result = run_against_fake(directory, fake, c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, c.error);
  }
  // Not even a connection was made.
  EXPECT_TRUE(fake.received().empty());
}

// The name given to describe is matched with no case folding, trimming or prefix matching, so each
// variant fails against the reply's "nightly". Even with --format json, the not-found error goes
// to standard error, quoting the name as typed.
TEST(ClientCommandsProgramTest, DescribeShowsOnlyAnExactMatch) {
  TempDir directory;
  FakeRuntime fake(agent_sdk::test_support::canned_answers(client_command_replies()));
  // Each element is a string literal, converted to std::string so the + concatenations below work.
  for (const std::string name : {"Nightly", "nightly ", " nightly", "night"}) {
    SCOPED_TRACE("'" + name + "'");
    const auto result = run_against_fake(directory, fake, {"schedules", "describe", name, "--format", "json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error: schedule '" + name +
                                         "' not found (try `quelmo schedules list` to see what is registered)\n");
  }
}

// A runtime that refuses every request but the client's registration.
std::vector<FakeAction> refusing_answer(const Envelope& received) {
  // Only registration gets a normal acknowledgement; every other envelope receives the error built
  // below.
  if (received.type == "register") return {FakeAction::send(agent_sdk::test_support::register_ack_to(received))};
  const std::string method = agent_sdk::test_support::method_of(received);
  // By default every method is refused with AuthorizationDenied, the message naming the method,
  // e.g. "Scope 'read' required for event.publish".
  agent_proto::FrameworkError error(agent_proto::FrameworkErrorCode::AuthorizationDenied,
                                    "Scope 'read' required for " + method);
  // webhook.* methods get ProtoUnknownType instead, so the expected output covers a second code
  // name inside the printed "[Code]" prefix.
  if (method.starts_with("webhook.")) {
    error = agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::ProtoUnknownType, "Unknown RPC method: " + method);
  }
  // One error reply per refused envelope, built from the received envelope.
  return {FakeAction::send(agent_sdk::test_support::error_to(received, std::move(error)))};
}

// Each failure exits 1 and prints only "Error: [Code] message" on standard error, even when
// --format json was asked for. `schedules describe` reports schedule.list in its error, since that
// is the request it sends. A socket path that does not exist yields InternalError carrying the
// operating system's message.
TEST(ClientCommandsProgramTest, ErrorsLeaveStandardOutputEmpty) {
  TempDir directory;
  FakeRuntime fake(refusing_answer);
  // Lies inside the temporary directory and is never created, so connecting fails with "No such
  // file or directory".
  const std::string missing = (directory.path() / "absent.sock").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"webhooks", "list", "--format", "json", "--socket", fake.socket_path().string()},
       "Error: [ProtoUnknownType] Unknown RPC method: webhook.list\n"},
      {{"events", "fire", "--name", "n", "--socket", fake.socket_path().string()},
       "Error: [AuthorizationDenied] Scope 'read' required for event.publish\n"},
      {{"schedules", "describe", "nightly", "--socket", fake.socket_path().string()},
       "Error: [AuthorizationDenied] Scope 'read' required for schedule.list\n"},
      {{"conversations", "terminate", "r", "--socket", fake.socket_path().string()},
       "Error: [AuthorizationDenied] Scope 'read' required for conversation.terminate\n"},
      {{"schedules", "trigger", "nightly", "--socket", missing},
       "Error: [InternalError] Failed to connect to runtime at '" + missing +
           "': No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Called directly rather than through run_against_fake, because each case already names its
    // own socket.
    const auto result = test_support::run_client_command(directory.path(), c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, c.error);
  }
}

}  // namespace
}  // namespace quelmo
