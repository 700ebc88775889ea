#include "agent_proto/capability/capabilities.hpp"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_written_back;
using test_support::parsed;
using test_support::read_from;
using test_support::Source;

// A "register" payload as an extension sends it: keys in its own order, defaults left out,
// nulls for absent values, and keys the runtime does not know.
constexpr std::string_view kRegistered = R"({
  "tools": [
    {"name": "web_search", "description": "Search the web",
     "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]},
     "latency_class": "seconds", "cost_class": "moderate", "idempotent": true,
     "sandbox": {"net": ["api.search.example:443"]}},
    {"name": "send_email", "description": "Send an email", "parameters": {"type": "object"},
     "return_schema": null, "requires_approval": true, "x-internal": {"owner": "ops"}}
  ],
  "workers": [
    {"name": "fetch", "description": "Fetches pages", "input_schema": {"type": "object"},
     "output_schema": {"type": "object", "properties": {"body": {"type": "string"}}},
     "tools_required": ["web_search"], "concurrency": 4, "streaming": true,
     "idempotency": "idempotent"},
    {"name": "summarise", "description": "Summarises a page", "input_schema": {"type": "object"},
     "output_schema": {"type": "object"},
     "bindings": {"text": "fetch.body", "style": {"type": "literal", "value": "brief"},
                  "length": {"type": "default", "primary": {"type": "input", "field": "length"}, "fallback": 200}},
     "model_preference": "claude-sonnet", "conditions": {"expression": "fetch.body != null"},
     "validation_policies": {"length": "coerce"}, "latency_class": "minutes", "cost_class": "expensive",
     "sandbox": null}
  ],
  "teams": [
    {"name": "research", "description": "Fetch then summarise", "input_schema": {"type": "object"},
     "output_schema": {"type": "object"}, "nodes": ["fetch", "summarise", {"id": "check", "team": "review"}],
     "entry": "fetch", "exit": "check",
     "binding_overrides": {"summarise": {"text": {"type": "field_ref", "agent": "fetch", "field_path": ["body"]}}},
     "loop_configs": [{"between": ["summarise", "check"], "condition": "check.approved == true", "max_iterations": 3,
                       "on_max": "fail"}],
     "config_overrides": {"summarise": {"model": "claude-haiku", "retry": {"max_attempts": 3, "backoff_ms": 250,
                                                                          "backoff_multiplier": 2,
                                                                          "retry_on": ["WORKER_TIMEOUT"]}}}}
  ],
  "orchestrator": {"name": "planner", "description": "Plans research workflows", "strategies": ["sequential"],
                   "model": "claude-opus", "temperature": 0.2, "max_tokens": 4096, "thinking_enabled": true,
                   "api_key": "sk-ant-secret-value", "provider": "anthropic", "system_prompt_path": null},
  "events_subscribe": ["dag.*", "budget.soft_limit"],
  "interceptors": [
    {"hook": "before_tool_execution", "mode": "modify", "filter": {"tool_name": "send_email"}},
    {"hook": "after_model_call", "priority": -10}
  ],
  "skills_directory": "/opt/extension/skills",
  "context_providers": [{"name": "memory", "priority": 50}],
  "session_storage": false,
  "webhooks": [
    {"name": "github", "worker_list": ["fetch", "summarise"], "dedupe_header": "X-GitHub-Delivery"},
    {"name": "deploy", "target": "research", "response_mode": "sync", "timeout_ms": 30000, "description": null}
  ],
  "event_subscribers": [{"name": "audit", "pattern": "outbound.*"}],
  "schedules": [
    {"name": "nightly", "cron_expr": "0 2 * * *", "tz": "Europe/Zurich", "target": "research",
     "input": {"topic": "news"}},
    {"name": "hourly", "cron_expr": "0 * * * *", "worker_list": ["fetch"], "max_inflight": 2,
     "missed_fire_policy": "run_once"}
  ],
  "protocol_extras": {"anything": [1, 2, 3]}
})";

// The same capabilities in canonical form: keys sorted, every default written where the
// records write it, empties and absent values left out.
constexpr std::string_view kCanonical =
    R"({"context_providers":[{"name":"memory","priority":50}],)"
    R"("event_subscribers":[{"name":"audit","pattern":"outbound.*"}],"events_subscribe":["dag.*","budget.soft_limit"],)"
    R"("interceptors":[{"filter":{"tool_name":"send_email"},"hook":"before_tool_execution","mode":"modify",)"
    R"("priority":100},{"hook":"after_model_call","mode":"observe","priority":-10}],)"
    R"("orchestrator":{"api_key":"sk-ant-secret-value","description":"Plans research workflows","max_dag_depth":5,)"
    R"("max_parallel_dags":1,"max_tokens":4096,"model":"claude-opus","name":"planner","provider":"anthropic",)"
    R"("strategies":["sequential"],"temperature":0.2,"thinking_enabled":true},)"
    R"("schedules":[{"cron_expr":"0 2 * * *","input":{"topic":"news"},"max_inflight":1,"missed_fire_policy":"skip",)"
    R"("name":"nightly","target":"research","tz":"Europe/Zurich"},)"
    R"({"cron_expr":"0 * * * *","max_inflight":2,"missed_fire_policy":"run_once","name":"hourly",)"
    R"("worker_list":["fetch"]}],"skills_directory":"/opt/extension/skills",)"
    R"("teams":[{"binding_overrides":{"summarise":{"text":{"agent":"fetch","field_path":["body"],)"
    R"("type":"field_ref"}}},)"
    R"("config_overrides":{"summarise":{"model":"claude-haiku","retry":{"backoff_ms":250,"backoff_multiplier":2.0,)"
    R"("max_attempts":3,"retry_on":["WORKER_TIMEOUT"]}}},"description":"Fetch then summarise","entry":"fetch",)"
    R"("entry_bindings":{},"exit":"check","exit_bindings":{},"input_schema":{"type":"object"},)"
    R"("loop_configs":[{"between":["summarise","check"],"condition":"check.approved == true","max_iterations":3,)"
    R"("on_max":"fail"}],"name":"research","nodes":["fetch","summarise",{"id":"check","team":"review"}],)"
    R"("output_schema":{"type":"object"}}],)"
    R"("tools":[{"cost_class":"moderate","description":"Search the web","idempotent":true,"latency_class":"seconds",)"
    R"("name":"web_search","parameters":{"properties":{"query":{"type":"string"}},"required":["query"],)"
    R"("type":"object"},)"
    R"("requires_approval":false,"sandbox":{"net":["api.search.example:443"]},"steerable":false,"streaming":false},)"
    R"({"cost_class":"cheap","description":"Send an email","idempotent":false,"latency_class":"seconds",)"
    R"("name":"send_email","parameters":{"type":"object"},"requires_approval":true,"steerable":false,)"
    R"("streaming":false}],"webhooks":[{"dedupe_header":"X-GitHub-Delivery","dedupe_ttl_secs":86400,"name":"github",)"
    R"("response_mode":"async",)"
    R"("worker_list":["fetch","summarise"]},{"dedupe_ttl_secs":86400,"name":"deploy","response_mode":"sync",)"
    R"("target":"research","timeout_ms":30000}],)"
    R"("workers":[{"bindings":{},"concurrency":4,"cost_class":"cheap","description":"Fetches pages",)"
    R"("idempotency":"idempotent","input_schema":{"type":"object"},"latency_class":"seconds","name":"fetch",)"
    R"("output_schema":{"properties":{"body":{"type":"string"}},"type":"object"},"steerable":false,"streaming":true,)"
    R"("tools_required":["web_search"]},)"
    R"({"bindings":{"length":{"fallback":200,"primary":{"field":"length","type":"input"},"type":"default"},)"
    R"("style":{"type":"literal","value":"brief"},"text":"fetch.body"},"concurrency":1,)"
    R"("conditions":{"expression":"fetch.body != null"},"cost_class":"expensive","description":"Summarises a page",)"
    R"("input_schema":{"type":"object"},"latency_class":"minutes","model_preference":"claude-sonnet",)"
    R"("name":"summarise","output_schema":{"type":"object"},"steerable":false,"streaming":false,)"
    R"("validation_policies":{"length":"coerce"}}]})";

TEST(CapabilitiesTest, RegisterPayloadReadsAndWritesBackCanonically) {
  for (Source source : {Source::value, Source::text}) {
    SCOPED_TRACE(source == Source::value ? "value" : "text");
    auto caps = read_from<Capabilities>(source, kRegistered);
    ASSERT_TRUE(caps.has_value()) << caps.error().text();
    ASSERT_EQ(caps->tools.size(), 2U);
    ASSERT_EQ(caps->workers.size(), 2U);
    ASSERT_EQ(caps->teams.size(), 1U);
    ASSERT_TRUE(caps->orchestrator.has_value());
    EXPECT_EQ(caps->orchestrator->api_key, "sk-ant-secret-value");
    EXPECT_FALSE(caps->session_storage);
    EXPECT_EQ(caps->workers[1].bindings.size(), 3U);
    const Json written = encoding::to_json(*caps);
    EXPECT_EQ(json::dump(written), kCanonical);
    EXPECT_TRUE(json::exact_equal(written, parsed(kCanonical)));
    // The canonical form reads back to itself.
    auto again = encoding::from_json<Capabilities>(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(json::dump(encoding::to_json(*again)), kCanonical);
  }
}

TEST(CapabilitiesTest, DiagnosticFormHidesTheOrchestratorKey) {
  auto caps = encoding::from_json<Capabilities>(parsed(kRegistered));
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  std::ostringstream streamed;
  streamed << *caps;
  for (const std::string& form : {caps->debug_string(), streamed.str(), testing::PrintToString(*caps),
                                  caps->orchestrator->debug_string(), testing::PrintToString(*caps->orchestrator)}) {
    EXPECT_EQ(form.find("sk-ant-secret-value"), std::string::npos) << form;
    EXPECT_NE(form.find("[REDACTED]"), std::string::npos) << form;
  }
  EXPECT_TRUE(caps->debug_string().starts_with(R"(Capabilities {"context_providers":)"));
  EXPECT_EQ(Capabilities{}.debug_string(), "Capabilities {}");
}

// `kRegistered` with the text `from` replaced by `to`, which must occur once.
std::string registered_with(std::string_view from, std::string_view to) {
  std::string text(kRegistered);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(CapabilitiesTest, OneBadElementFailsTheWholeRecord) {
  expect_refused<Capabilities>({
      {"ToolWithoutName", Source::value, registered_with(R"("name": "send_email", )", ""), "missing field `name`"},
      {"WorkerBadBinding", Source::value, registered_with(R"("text": "fetch.body")", R"("text": 7)"),
       "data did not match any variant of untagged enum Binding"},
      {"TeamBadMember", Source::value, registered_with(R"({"id": "check", "team": "review"})", R"({"id": "check"})"),
       "data did not match any variant of untagged enum NodeRef"},
      {"OrchestratorWithoutDescription", Source::value,
       registered_with(R"("description": "Plans research workflows", )", ""), "missing field `description`"},
      {"InterceptorUnknownHook", Source::value,
       registered_with(R"("hook": "after_model_call")", R"("hook": "after_all")"),
       "unknown variant `after_all`, expected one of `before_model_call`, `after_model_call`, `before_tool_execution`, "
       "`after_tool_execution`, `on_context_mutation`, `on_compaction`, `before_skill_call`"},
      {"WebhookModeInCapitals", Source::value,
       registered_with(R"("response_mode": "sync")", R"("response_mode": "SYNC")"),
       "unknown variant `SYNC`, expected `async` or `sync`"},
      {"ScheduleWithoutCron", Source::value, registered_with(R"("cron_expr": "0 * * * *", )", ""),
       "missing field `cron_expr`"},
      {"SubscriberPatternNumber", Source::value, registered_with(R"("pattern": "outbound.*")", R"("pattern": 1)"),
       "invalid type: integer `1`, expected a string"},
      {"EventPatternNotText", Source::value, registered_with(R"("budget.soft_limit")", "null"),
       "invalid type: null, expected a string"},
      {"SandboxSurplusList", Source::value,
       registered_with(R"({"net": ["api.search.example:443"]})", "[[],[],[],[],[],[]]"),
       "invalid length 6, expected 5 elements in sequence"},
  });
}

TEST(CapabilitiesTest, ReadsMembersByTheirRules) {
  expect_written_back<Capabilities>({
      {"EmptyObject", Source::value, "{}", "{}"},
      {"FalseSessionStorageNotWritten", Source::value, R"({"session_storage":false})", "{}"},
      {"NullOptionalsAbsent", Source::value, R"({"orchestrator":null,"skills_directory":null})", "{}"},
      {"UnknownKeysIgnored", Source::value, R"({"Tools":null,"future":{"x":[1]},"session_storage":true})",
       R"({"session_storage":true})"},
      {"OneToolAndSessionStorage", Source::value,
       R"({"session_storage":true,"tools":[{"name":"t","description":"d","parameters":{}}]})",
       R"({"session_storage":true,"tools":[{"cost_class":"cheap","description":"d","idempotent":false,)"
       R"("latency_class":"seconds","name":"t","parameters":{},"requires_approval":false,"steerable":false,)"
       R"("streaming":false}]})"},
      {"ArrayOfTools", Source::value, R"([[{"name":"t","description":"d","parameters":null}]])",
       R"({"tools":[{"cost_class":"cheap","description":"d","idempotent":false,"latency_class":"seconds","name":"t",)"
       R"("parameters":null,"requires_approval":false,"steerable":false,"streaming":false}]})"},
      {"EmptyArray", Source::value, "[]", "{}"},
      {"ArrayOfTwelve", Source::value, R"([[],[],[],null,["*"],[],"/s",[],true,[],[],[]])",
       R"({"events_subscribe":["*"],"session_storage":true,"skills_directory":"/s"})"},
      {"RepeatedKeyInValueKeepsLast", Source::value, R"({"skills_directory":"/a","skills_directory":"/b"})",
       R"({"skills_directory":"/b"})"},
  });
}

TEST(CapabilitiesTest, RefusesWithExactTexts) {
  expect_refused<Capabilities>({
      {"NullSessionStorage", Source::value, R"({"session_storage":null})", "invalid type: null, expected a boolean"},
      {"NullTools", Source::value, R"({"tools":null})", "invalid type: null, expected a sequence"},
      {"ObjectForTools", Source::value, R"({"tools":{}})", "invalid type: map, expected a sequence"},
      {"NumberSkillsDirectory", Source::value, R"({"skills_directory":1})",
       "invalid type: integer `1`, expected a string"},
      {"OrchestratorText", Source::value, R"({"orchestrator":"planner"})",
       R"(invalid type: string "planner", expected struct OrchestratorDeclaration)"},
      {"ArrayOfThirteen", Source::value, "[[],[],[],null,[],[],null,[],false,[],[],[],1]",
       "invalid length 13, expected 12 elements in sequence"},
      {"TeamArrayOfThirteen", Source::value, R"({"teams":[["t","d",{},{},[],"a",{},"b",{},{},[],{},1]]})",
       "invalid length 13, expected 12 elements in sequence"},
      {"Null", Source::value, "null", "invalid type: null, expected struct Capabilities"},
      {"Text", Source::value, R"("tools")", R"(invalid type: string "tools", expected struct Capabilities)"},
      {"RepeatedKeyInText", Source::text, R"({"tools":[],"tools":[]})", "duplicate field `tools` at line 1 column 23"},
      {"RepeatedKeyAfterNullInText", Source::text, R"({"orchestrator":null,"orchestrator":null})",
       "duplicate field `orchestrator` at line 1 column 41"},
      {"RepeatedWorkerNameInText", Source::text,
       R"({"workers":[{"name":"a","name":"b","description":"d","input_schema":{},"output_schema":{}}]})",
       "duplicate field `name` at line 1 column 92"},
  });
}

}  // namespace
}  // namespace agent_proto
