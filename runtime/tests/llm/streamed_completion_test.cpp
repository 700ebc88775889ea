// "llm.stream" over the runtime's socket: the stream messages a client reads for streams from the
// stand-in model server (an "openai_compat" provider) and from in-process providers that yield a
// fixed list of events, the charge at the end of each stream, and the requests refused before any
// provider is contacted.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/eventually.hpp"
#include "support/instant_provider.hpp"
#include "support/log_capture.hpp"
#include "support/model_runtime.hpp"
#include "support/records.hpp"
#include "support/sources.hpp"

namespace agent_runtime::llm {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::StreamEvent;
using agent_proto::test_support::parsed;
using agent_providers::test_support::json_from;
using agent_providers::test_support::ScriptedAnswer;
using test_support::InstantProvider;
using test_support::ModelRuntime;
using test_support::StandInExtension;

// One stream message as "type payload" (the payload as compact JSON, keys in order).
std::string line_of(const agent_proto::Envelope& envelope) {
  return envelope.type + " " + agent_proto::json::dump(envelope.payload);
}

// What a client saw of one streamed completion: the Response and the messages of the stream.
struct SeenStream {
  std::optional<agent_proto::ResponseMsg> response;
  std::vector<std::string> lines;
};

// Sends "llm.stream" with `params` and reads until its Response has come and, unless it is an
// error, the close of the stream named by "subscription_id".
SeenStream stream(StandInExtension& client, const Json& params) {
  SeenStream seen;
  const std::string request = client.request("llm.stream", params);
  const std::string subscription = params.value("subscription_id", "");
  bool closed = false;
  while (!seen.response || (!seen.response->error && !closed)) {
    auto envelope = client.receive();
    if (!envelope) break;
    if (envelope->correlation_id == request) {
      seen.response = StandInExtension::response_of(*envelope);
      continue;
    }
    if (envelope->type.rfind("stream_", 0) != 0 || envelope->payload.value("stream_id", "") != subscription) continue;
    seen.lines.push_back(line_of(*envelope));
    if (envelope->type == "stream_close") closed = true;
  }
  return seen;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

agent_proto::UsageStats usage(std::uint64_t in, std::uint64_t out) { return agent_proto::UsageStats{in, out, 0, 0, 0.0}; }

std::string chunk(std::uint64_t seq, std::string_view data) {
  return R"(stream_chunk {"data":)" + std::string(data) + R"(,"is_partial":true,"seq":)" + std::to_string(seq) +
         R"(,"stream_id":"sub"})";
}

constexpr std::string_view kOpen = R"(stream_open {"metadata":{"model":"model-a"},"purpose":"llm_response","stream_id":"sub"})";
constexpr std::string_view kClose = R"(stream_close {"status":"completed","stream_id":"sub"})";

// A runtime with the stand-in model server, and in-process providers a test adds before `start`.
class StreamRig {
 public:
  // An in-process provider "instant" for model-a in place of the model server's, yielding `events`.
  std::shared_ptr<InstantProvider> instant(std::vector<StreamEvent> events) {
    auto provider = std::make_shared<InstantProvider>("instant", agent_proto::CompletionResponse{}, std::move(events));
    runtime.add_provider("instant", provider, test_support::priced_model("model-a", "instant", 1000000.0, 2000000.0));
    return provider;
  }

  void start(std::string_view extra_config = "") { runtime.start(runtime.config(extra_config)); }

  SeenStream stream_of(std::string_view params) { return stream(runtime.client(), parsed(params)); }

  agent_proto::UsageStats cumulative() {
    return runtime.runtime().run(runtime.server().budget().cumulative_usage()).value_or(agent_proto::UsageStats{});
  }

  ModelRuntime runtime;
};

// The model server's event stream arrives as numbered chunks between the open and the close; the
// usage chunk carries the priced cost, and the usage is charged.
TEST(StreamedCompletionTest, ChunksFromTheModelServerThenTheClose) {
  StreamRig rig;
  rig.start();
  rig.runtime.enqueue(ScriptedAnswer::events({
      sse(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"),
      sse(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})"),
      sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
      sse(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
      "data: [DONE]\n\n",
  }));
  const SeenStream seen = rig.stream_of(
      R"({"model":"model-a","subscription_id":"sub","context":{"system":"S","messages":[]},)"
      R"("options":{"max_tokens":9,"base_url":"http://127.0.0.1:9"}})");
  ASSERT_TRUE(seen.response && seen.response->result);
  EXPECT_EQ(agent_proto::json::dump(*seen.response->result), R"({"subscription_id":"sub"})");
  const std::vector<std::string> expected = {
      std::string(kOpen),
      chunk(0, R"({"delta":"Hel","type":"text_delta"})"),
      chunk(1, R"({"delta":"lo","type":"text_delta"})"),
      chunk(2, R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":20.0,"tokens_in":10,"tokens_out":5,"type":"usage"})"),
      chunk(3, R"({"stop_reason":"end_turn","type":"done"})"),
      std::string(kClose),
  };
  EXPECT_EQ(seen.lines, expected);
  const auto received = rig.runtime.requests();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received.front().header("Authorization"), "Bearer local-key");
  const Json body = json_from(received.front().body);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("max_completion_tokens"), 9);
  EXPECT_EQ(agent_proto::json::dump(body.at("messages")), R"([{"content":"S","role":"system"}])");
  ASSERT_TRUE(test_support::eventually([&] { return rig.cumulative().cost_usd == 20.0; }));
  // A streamed completion records no completion metric.
  EXPECT_EQ(rig.runtime.server().metrics().render().find("quelmo_llm_completions_total{"), std::string::npos);
}

// Streams of in-process providers: what each list of events gives the caller and the budget.
TEST(StreamedCompletionTest, EventListsAndTheirCharge) {
  StreamRig rig;
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    std::vector<std::string> chunks;
    double charged;
  };
  const std::vector<Case> cases = {
      {"NoEventsNoCharge", {}, {}, 0.0},
      // Both usages are priced; only the second is charged.
      {"TwoUsagesChargedOnceWithTheSecond",
       {usage(1, 1), usage(10, 5)},
       {chunk(0, R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":3.0,"tokens_in":1,"tokens_out":1,"type":"usage"})"),
        chunk(1, R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":20.0,"tokens_in":10,"tokens_out":5,"type":"usage"})")},
       20.0},
      // An error event is forwarded like any other, and the stream still closes as completed.
      {"ErrorEventThenCompleted",
       {StreamEvent::TextDelta{"partial"}, StreamEvent::Error{"SSE error: gone"}},
       {chunk(0, R"({"delta":"partial","type":"text_delta"})"), chunk(1, R"({"message":"SSE error: gone","type":"error"})")},
       0.0},
      {"ToolCallEvents",
       {StreamEvent::ToolCallStart{"c1", "lookup"}, StreamEvent::ToolCallDelta{"c1", "{}"}, StreamEvent::ToolCallEnd{"c1"},
        StreamEvent::Done{agent_proto::StopReason::tool_use}},
       {chunk(0, R"({"id":"c1","name":"lookup","type":"tool_call_start"})"),
        chunk(1, R"({"delta":"{}","id":"c1","type":"tool_call_delta"})"), chunk(2, R"({"id":"c1","type":"tool_call_end"})"),
        chunk(3, R"({"stop_reason":"tool_use","type":"done"})")},
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig fixture;
    fixture.instant(c.events);
    fixture.start();
    const SeenStream seen = fixture.stream_of(R"({"model":"model-a","subscription_id":"sub"})");
    ASSERT_TRUE(seen.response && seen.response->result);
    std::vector<std::string> expected = {std::string(kOpen)};
    expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
    expected.emplace_back(kClose);
    EXPECT_EQ(seen.lines, expected);
    // The charge is made before the close is sent.
    EXPECT_EQ(fixture.cumulative().cost_usd, c.charged);
  }
}

// A charge that crosses the hard limit changes nothing for the caller, and later streams still run.
TEST(StreamedCompletionTest, CrossedHardLimitStillCompletes) {
  StreamRig rig;
  rig.instant({usage(10, 5)});
  rig.start("[budget]\nhard_limit_usd = 10.0\n");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const SeenStream seen = rig.stream_of(R"({"model":"model-a","subscription_id":"sub","scope":{"dag_id":"d"}})");
    ASSERT_TRUE(seen.response && seen.response->result);
    ASSERT_FALSE(seen.lines.empty());
    EXPECT_EQ(seen.lines.back(), kClose);
    EXPECT_EQ(rig.cumulative().cost_usd, 20.0 * round);
  }
  EXPECT_EQ(rig.runtime.server().metrics().render().find("quelmo_budget_trips_total{kind=\"hard\"} 1"), std::string::npos);
}

// A caller that goes away leaves the task reading the stream to its end; the usage is charged.
TEST(StreamedCompletionTest, CallerThatDisconnectsIsStillCharged) {
  StreamRig rig;
  const auto provider = rig.instant({StreamEvent::TextDelta{"a"}, usage(10, 5), StreamEvent::TextDelta{"b"}});
  provider->hold_streams();
  rig.start();
  {
    StandInExtension leaving(rig.runtime.socket_path());
    ASSERT_TRUE(leaving.register_client("leaving"));
    const auto response = leaving.call("llm.stream", parsed(R"({"model":"model-a","subscription_id":"gone"})"));
    ASSERT_TRUE(response && response->result);
  }
  ASSERT_TRUE(test_support::eventually([&] { return !contains(rig.runtime.server().registry().list_extensions(), "leaving"); }));
  provider->release_streams();
  ASSERT_TRUE(test_support::eventually([&] { return rig.cumulative().cost_usd == 20.0; }));
}

// Refusals before any provider is contacted, with the texts and no details.
TEST(StreamedCompletionTest, RequestsRefusedBeforeTheProvider) {
  StreamRig rig;
  rig.start("[budget]\nper_call_max_tokens = 4000\n[models.orphan]\nprovider = \"nowhere\"\n");
  struct Case {
    std::string_view name;
    std::string params;
    FrameworkErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NoModel", R"({"subscription_id":"sub"})", FrameworkErrorCode::ProtoMalformedMessage,
       "Missing 'model' parameter on llm.stream"},
      {"ModelNotText", R"({"model":5,"subscription_id":"sub"})", FrameworkErrorCode::ProtoMalformedMessage,
       "Missing 'model' parameter on llm.stream"},
      {"ContextNull", R"({"model":"model-a","context":null,"subscription_id":"sub"})",
       FrameworkErrorCode::ProtoMalformedMessage, "Invalid 'context' on llm.stream: invalid type: null, expected struct Context"},
      {"ContextWithoutMessages", R"({"model":"model-a","context":{"system":"S"},"subscription_id":"sub"})",
       FrameworkErrorCode::ProtoMalformedMessage, "Invalid 'context' on llm.stream: missing field `messages`"},
      // The subscription id is read before the options.
      {"NoSubscription", R"({"model":"model-a","options":"fast"})", FrameworkErrorCode::ProtoMalformedMessage,
       "llm.stream missing 'subscription_id'"},
      {"OptionsText", R"({"model":"model-a","subscription_id":"sub","options":"fast"})",
       FrameworkErrorCode::ProtoMalformedMessage, "llm.complete 'options' must be an object"},
      // 4096 tokens are asked for when the options set none, even for an empty context.
      {"DefaultAllowanceOverLimit", R"({"model":"model-a","subscription_id":"sub"})",
       FrameworkErrorCode::BudgetPerCallLimit, "Estimated tokens (4096) exceeds per-call limit"},
      {"LargestMaxTokensDoesNotWrap",
       R"({"model":"model-a","subscription_id":"sub","options":{"max_tokens":18446744073709551615},)"
       R"("context":{"system":"abcdefgh","messages":[]}})",
       FrameworkErrorCode::BudgetPerCallLimit, "Estimated tokens (18446744073709551615) exceeds per-call limit"},
      {"UnknownModel", R"({"model":"missing","subscription_id":"sub","options":{"max_tokens":1}})",
       FrameworkErrorCode::ProviderModelNotFound, "Model 'missing' not registered"},
      {"ProviderNotRegistered", R"({"model":"orphan","subscription_id":"sub","options":{"max_tokens":1}})",
       FrameworkErrorCode::ProviderError, "Provider 'nowhere' required by model 'orphan' is not registered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SeenStream seen = rig.stream_of(c.params);
    ASSERT_TRUE(seen.response && seen.response->error);
    EXPECT_EQ(seen.response->error->code, c.code);
    EXPECT_EQ(seen.response->error->message, c.message);
    EXPECT_FALSE(seen.response->error->details.has_value());
    EXPECT_FALSE(seen.response->error->retryable);
    EXPECT_TRUE(seen.lines.empty());
  }
  EXPECT_TRUE(rig.runtime.requests().empty());
  // The stream's own limit check counts no trip and emits no event.
  EXPECT_EQ(rig.runtime.server().metrics().render().find("quelmo_budget_trips_total{kind=\"per_call\"} 1"),
            std::string::npos);
  for (const auto& event : rig.runtime.server().telemetry().recent()) EXPECT_NE(event.event.event_type, "per_call");
}

}  // namespace
}  // namespace agent_runtime::llm
