// Records written straight to text in ascending key order give the very bytes of their JSON
// value dumped: messages leave through the direct writer, and a peer must see the same text
// whichever of the two wrote it. Every message kind, every binding kind and the records that
// travel inside them are written both ways, compact and indented.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/capability/team_health_report.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/context.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::message_from;
using test_support::parsed;

// The texts of one value: its JSON value dumped, and its direct ascending text, per layout.
struct Written {
  // dumped is the JSON value passed through json::dump. direct is written straight to text with
  // keys in ascending order. The test expects each dumped and direct pair to be equal, in both
  // compact and indented layout.
  std::string dumped;
  std::string direct;
  std::string dumped_indented;
  std::string direct_indented;
};

using WriteBoth = std::expected<Written, std::string> (*)(std::string_view kind, std::string_view text);

// Builds the message from its kind and payload text, then takes the JSON payload from
// to_type_and_payload. Writing the message twice more through TextWriter fills the two direct
// strings. A build failure comes back as error text so the test can report it instead of crashing.
std::expected<Written, std::string> message_both_ways(std::string_view kind, std::string_view text) {
  auto message = message_from(kind, text);
  if (!message) return std::unexpected(message.error().text());
  const Json payload = message->to_type_and_payload().payload;
  // The direct fields start empty because the two writers below fill them.
  Written written{json::dump(payload), {}, json::dump_indented(payload), {}};
  json::TextWriter compact(written.direct, json::Layout::compact, json::KeyOrder::ascending);
  message->write_payload(compact);
  // A separate writer is used for each layout so the compact and indented texts never share a
  // buffer.
  json::TextWriter indented(written.direct_indented, json::Layout::indented, json::KeyOrder::ascending);
  message->write_payload(indented);
  return written;
}

// The record form ignores the kind. It reads T with from_json, turns it back into a Json tree for
// the dumped texts, and writes the direct texts with encoding::to_text in ascending key order.
template <class T>
std::expected<Written, std::string> record_both_ways(std::string_view, std::string_view text) {
  auto value = encoding::from_json<T>(parsed(text));
  if (!value) return std::unexpected(value.error().text());
  const Json tree = encoding::to_json(*value);
  return Written{json::dump(tree), encoding::to_text(*value, json::Layout::compact, json::KeyOrder::ascending),
                 json::dump_indented(tree), encoding::to_text(*value, json::Layout::indented, json::KeyOrder::ascending)};
}

// One binding of each of the 20 kinds, keyed by input field; the keys' own order differs from
// the kinds' order, and so does the order of each object's members.
constexpr std::string_view kEveryBinding = R"({
  "t01": {"type": "field_ref", "field_path": ["items", "0"], "agent": "fetch"},
  "t02": {"type": "input", "field": "a.b"},
  "t03": {"value": {"b": 1, "a": [2.5, null]}, "type": "literal"},
  "t04": {"type": "each", "agent": "tasks", "field_path": ["items"]},
  "t05": {"type": "each_index"},
  "t06": {"type": "each_count"},
  "t07": {"where_condition": "s > 3", "type": "collect", "agent": "r", "field_path": ["s"]},
  "t08": {"type": "collect_count", "agent": "r"},
  "t09": {"type": "merge", "sources": [{"type": "input", "field": "x"}, {"type": "literal", "value": 1}]},
  "t10": {"type": "concat", "sources": [{"type": "each_index"}]},
  "t11": {"type": "coalesce", "sources": [{"type": "loop_index"}, {"type": "stream", "agent": "w"}]},
  "t12": {"type": "default", "primary": {"type": "input", "field": "lang"}, "fallback": "en"},
  "t13": {"type": "when", "condition": "x > 1", "then_expr": {"type": "input", "field": "a"},
          "else_expr": {"type": "each_count"}},
  "t14": {"type": "on_failure", "agent": "a", "accessor": "partial_output"},
  "t15": {"type": "on_complete", "agent": "a", "accessor": "error_or_null"},
  "t16": {"type": "loop", "agent": "t", "field_path": ["v"], "default": null},
  "t17": {"type": "loop_index"},
  "t18": {"type": "loop_previous"},
  "t19": {"type": "race", "agents": ["b", "a"], "cancel_losers": true},
  "t20": {"type": "stream", "agent": "w"},
  "text": "fetch.body"
})";

// Gives a register payload with a tool, a worker, a team, an orchestrator and the other capability
// records. The worker's bindings embed kEveryBinding, so every binding kind is also written inside
// a message.
std::string register_payload() {
  return std::string(R"({"id": "ext", "version": "1.2", "protocol_version": "0.1", "api_key": "quelmo_0",
  "process_info": {"pid": 42, "language": "python", "sdk_version": "0.3"},
  "permissions": {"network": ["api.example"], "fs_paths": ["/tmp"]},
  "capabilities": {
    "tools": [{"name": "web_search", "description": "Search", "parameters": {"type": "object"},
               "latency_class": "seconds", "cost_class": "moderate", "idempotent": true,
               "sandbox": {"net": ["api.example:443"], "fs_read": ["/tmp"]}}],
    "workers": [{"name": "summarise", "description": "Summarises", "input_schema": {"type": "object"},
                 "output_schema": {"type": "object"}, "concurrency": 2, "bindings": )") +
         std::string(kEveryBinding) + R"(,
                 "model_preference": "m", "conditions": {"expression": "fetch.body != null"},
                 "validation_policies": {"length": "coerce"}}],
    "teams": [{"name": "research", "description": "d", "input_schema": {"type": "object"},
               "output_schema": {"type": "object"}, "nodes": ["fetch", {"id": "check", "team": "review"}],
               "entry": "fetch", "exit": "check",
               "binding_overrides": {"check": {"z": "fetch.body", "a": {"type": "input", "field": "q"}}},
               "loop_configs": [{"between": ["fetch", "check"], "condition": "check.ok", "max_iterations": 3}],
               "config_overrides": {"check": {"model": "m2", "retry": {"max_attempts": 3, "backoff_ms": 250,
                                                                   "backoff_multiplier": 2}}}}],
    "orchestrator": {"name": "planner", "description": "Plans", "strategies": ["sequential"], "model": "m",
                     "temperature": 0.2, "api_key": "sk-secret"},
    "events_subscribe": ["dag.*"],
    "interceptors": [{"hook": "before_tool_execution", "mode": "modify", "filter": {"tool_name": "x"}}],
    "skills_directory": "/opt/skills",
    "context_providers": [{"name": "memory", "priority": 50}],
    "session_storage": true,
    "webhooks": [{"name": "github", "worker_list": ["fetch"], "dedupe_header": "X-Id"}],
    "event_subscribers": [{"name": "audit", "pattern": "outbound.*", "description": "d"}],
    "schedules": [{"name": "nightly", "cron_expr": "0 2 * * *", "tz": "Europe/Zurich", "target": "research",
                   "input": {"topic": "news"}}]
  }})";
}

// One row of the round trip: the writer to use, the message kind or binding type, and the input
// text.
struct Case {
  std::string_view name;
  WriteBoth write;
  std::string kind;  // owned: the binding kinds are read from a value local to cases()
  std::string text;
};

std::vector<Case> cases() {
  // Covers every message kind plus some records carried inside them. The two stream_steer rows put
  // the signal's "kind" tag before and after its other members. HashedMap reads into an
  // unordered_map, whose iteration order is unspecified, so its ascending text must come out
  // sorted no matter the map's order.
  std::vector<Case> all{
      {"Register", message_both_ways, "register", register_payload()},
      {"RegisterAck", message_both_ways, "register_ack",
       R"({"handle":"h","runtime_version":"0.1.6","runtime_protocol_version":"0.1","minimum_supported_version":"0.1",)"
       R"("active_extensions":["ext"],"available_tools":["t"],"available_workers":["w1","w2"],"available_teams":[]})"},
      {"Heartbeat", message_both_ways, "heartbeat", R"({"seq":7,"load":{"memory_mb":64,"active_tasks":2}})"},
      {"Shutdown", message_both_ways, "shutdown", R"({"reason":"bye","timeout_ms":5})"},
      {"CapabilityUpdate", message_both_ways, "capability_update",
       R"({"removed":{"workers":["old"],"tools":["t"]},"added":{"workers":[{"name":"w","description":"d",)"
       R"("input_schema":{},"output_schema":{},"bindings":)" +
           std::string(kEveryBinding) + "}]}}"},
      {"Request", message_both_ways, "request",
       R"({"method":"tool.call","timeout_ms":100,"params":{"tool":"x","args":{"b":1,"a":{"d":[],"c":null}}}})"},
      {"ResponseResult", message_both_ways, "response", R"({"result":{"z":1,"a":[{"y":2,"b":3}]}})"},
      {"ResponseError", message_both_ways, "response",
       R"({"error":{"message":"boom","code":"TOOL_NOT_FOUND","retryable":false,"details":{"tool":"x","a":1}}})"},
      {"StreamOpen", message_both_ways, "stream_open",
       R"({"stream_id":"s","purpose":"llm_response","metadata":{"m":1,"b":true}})"},
      {"StreamChunk", message_both_ways, "stream_chunk",
       R"({"stream_id":"s","seq":3,"data":{"text":"hi","delta":1.5},"is_partial":true})"},
      {"StreamSteerTagFirst", message_both_ways, "stream_steer",
       R"({"stream_id":"s","signal":{"reason":"stop","kind":"cancel"}})"},
      {"StreamSteerTagLast", message_both_ways, "stream_steer",
       R"({"stream_id":"s","signal":{"kind":"context","data":{"z":1,"a":[]}}})"},
      {"StreamClose", message_both_ways, "stream_close",
       R"({"stream_id":"s","status":"error","final_data":{"b":1,"a":2},)"
       R"("error":{"code":"INTERNAL_ERROR","message":"m","retryable":true}})"},
      {"Event", message_both_ways, "event",
       R"({"category":"dag","event_type":"node_completed","data":{"node":"n","cost":{"usd":0.25}}})"},
      {"DagSubmit", message_both_ways, "dag_submit",
       R"({"nodes":[{"timeout_ms":9,"retry":{"max_attempts":2,"backoff_ms":5,"backoff_multiplier":1.5},)"
       R"("conditions":{"expression":"a.ok"},"binding_overrides":)" +
           std::string(kEveryBinding) +
           R"(,"name":"reviewers","type":"team","id":"b"}],"dag_id":"d",)"
           R"("binding_overrides":{"b":{"q":"a.y"}},"loop_configs":[{"between":["a","b"],"condition":"b.done",)"
           R"("max_iterations":2}],"global_timeout_ms":1000,"max_parallel_nodes":4,"budget_limit":{"max_tokens":10}})"},
      {"DagStatus", message_both_ways, "dag_status",
       R"({"dag_id":"d","status":"failed","cost_total":{"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,)"
       R"("cache_write_tokens":4,"cost_usd":0.5},"nodes":[{"id":"a","type":"team","status":"failed",)"
       R"("instances":[{"instance_id":"a#0","status":"failed","cost":[0,0,0,0,0]}],"iteration":2,)"
       R"("result":{"b":[],"a":false},"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":true},)"
       R"("started_at":"2026-01-01T00:00:00Z","completed_at":"","cost":{"tokens_in":0,"tokens_out":0,)"
       R"("cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1}}]})"},
      {"Peer", message_both_ways, "peer_message", R"({"dag_id":"d","from_node":"a","to_node":"b","data":{"y":1,"x":2}})"},
      {"TeamExecute", message_both_ways, "team_execute",
       R"({"execution_id":"e","team":{"name":"t","description":"d","input_schema":{},"output_schema":{},)"
       R"("nodes":["a"],"entry":"a","exit":"a","entry_bindings":{"q":{"type":"input","field":"q"}}},)"
       R"("input":{"b":1,"a":2},"overrides":{"a":{"model":"m","timeout_ms":5}}})"},
      {"TeamStatus", message_both_ways, "team_status",
       R"({"execution_id":"e","team":"t","status":"running","scope_chain":["t","u"],"nodes":[{"id":"a",)"
       R"("type":"worker","status":"running","iteration":0,"result":null,"error":null,"started_at":null,)"
       R"("completed_at":null}]})"},
      {"CompletionResponse", record_both_ways<CompletionResponse>, "",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"submit_dag","input":{"b":1,"a":2}},)"
       R"({"type":"image","mime_type":"image/png","data":"AA=="},{"type":"thinking","text":"t"},)"
       R"({"type":"tool_result","tool_use_id":"c1","content":"done","is_error":true}],)"
       R"("stop_reason":"tool_use","model":"m","usage":{"tokens_in":1,"tokens_out":2,"cache_read_tokens":0,)"
       R"("cache_write_tokens":0,"cost_usd":0.01}})"},
      {"Context", record_both_ways<Context>, "",
       R"({"system":"be brief","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"FrameworkError", record_both_ways<FrameworkError>, "",
       R"({"retryable":true,"message":"m","code":"BUDGET_HARD_LIMIT","details":{"spent":1.5,"cap":1},)"
       R"("partial_output":{"b":[1],"a":"x"}})"},
      {"HashedMap", record_both_ways<std::unordered_map<std::string, Json>>, "",
       R"({"m":1,"b":{"y":1,"x":2},"z":[],"a":null,"c":"t","k":true,"d":0.5,"q":{},"e":-1})"},
  };
  // Each binding kind alone, as the expression record.
  const Json bindings = parsed(kEveryBinding);
  // Only object members become binding cases. The "text" member is a plain string and is skipped,
  // which leaves one case for each of the 20 objects t01 to t20.
  for (const auto& [field, binding] : bindings.items()) {
    if (binding.is_object()) {
      // The kind is copied from the binding's "type" member into the owned string, because
      // `bindings` is destroyed when cases() returns.
      all.push_back({"Binding", record_both_ways<BindingExpr>, binding["type"].get_ref<const std::string&>(),
                     json::dump(binding)});
    }
  }
  return all;
}

// Every case must write without error, and its direct text must equal its dumped text in both
// layouts.
TEST(AscendingTextTest, DirectTextIsTheDumpedJsonValue) {
  std::size_t binding_kinds = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.kind));
    // Counting the binding cases catches a kind that falls out of kEveryBinding or is skipped by
    // the filter in cases().
    if (c.name == "Binding") ++binding_kinds;
    auto written = c.write(c.kind, c.text);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->direct, written->dumped);
    EXPECT_EQ(written->direct_indented, written->dumped_indented);
  }
  // Must match the 20 binding objects in kEveryBinding.
  EXPECT_EQ(binding_kinds, 20u);
}

// The declared order stays what text files and database columns hold: the tag first, then the
// fields as declared.
TEST(AscendingTextTest, DeclaredOrderIsKeptWhenNotAskedOtherwise) {
  // declared is the default to_text output and ascending is the sorted output of the same parsed
  // value.
  struct OrderCase {
    std::string_view name;
    std::string_view text;
    std::string_view declared;
    std::string_view ascending;
  };
  const std::vector<OrderCase> order_cases{
      {"Default", R"({"type":"default","primary":{"type":"input","field":"lang"},"fallback":"en"})",
       R"({"type":"default","primary":{"type":"input","field":"lang"},"fallback":"en"})",
       R"({"fallback":"en","primary":{"field":"lang","type":"input"},"type":"default"})"},
      {"TagLast", R"({"type":"race","agents":["a"],"cancel_losers":false})",
       R"({"type":"race","agents":["a"],"cancel_losers":false})",
       R"({"agents":["a"],"cancel_losers":false,"type":"race"})"},
      {"TagFirst", R"({"type":"each_index"})", R"({"type":"each_index"})", R"({"type":"each_index"})"},
  };
  // In the Default row, the default text keeps "type" first and the members as declared. Ascending
  // order sorts every level: the nested primary becomes {"field":"lang","type":"input"}. A lone
  // tag such as each_index reads the same both ways.
  for (const auto& c : order_cases) {
    SCOPED_TRACE(c.name);
    auto value = encoding::from_json<BindingExpr>(parsed(c.text));
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(encoding::to_text(*value), c.declared);
    EXPECT_EQ(encoding::to_text(*value, json::Layout::compact, json::KeyOrder::ascending), c.ascending);
  }
}

}  // namespace
}  // namespace agent_proto
