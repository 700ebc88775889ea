// The text layouts of the list commands (`webhooks list`, `events list`, `events subscribers`,
// `schedules list`, `conversations list`) over replies of 1 000 and 10 000 entries: the time per
// entry, which stays the same at both sizes while the text grows by appending. Beside each, its
// floor from the same run: the same reply written as indented JSON, which is what the command's
// `--format json` prints.

#include <cstdint>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_cli/conversation_renderers.hpp"
#include "agent_cli/schedule_renderers.hpp"
#include "agent_cli/webhook_event_renderers.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/registration.hpp"

namespace client_renderers_bench {
namespace {

using agent_proto::Json;

// Builds a reply of `count` webhooks under the "webhooks" key. Each public URL ends with that
// webhook's own name, so the URL length grows along with the index.
Json webhooks_reply(std::int64_t count) {
  Json webhooks = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string name = "gh-push-" + std::to_string(i);
    // Every webhook has a null target and a worker list of two entries, so the layout goes through
    // both of those cases on every row.
    webhooks.push_back(Json{{"name", name}, {"source", "dynamic"}, {"tenant_id", "acme"}, {"response_mode", "async"},
                            {"target", nullptr}, {"worker_list", Json::array({"triage", "notify"})},
                            {"last_fired_at", "2030-01-01T00:00:00+00:00"},
                            {"public_url", "http://127.0.0.1:9100/webhooks/acme/" + name}});
  }
  return Json{{"webhooks", std::move(webhooks)}};
}

// `count` subscribers that differ only in subscriber_name. Both the events reply and the
// subscribers reply share this list.
Json subscribers(std::int64_t count) {
  Json list = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    list.push_back(Json{{"extension_name", "billing"}, {"subscriber_name", "on-order-" + std::to_string(i)},
                        {"pattern", "orders.*"}});
  }
  return list;
}

// `count` events and `count` subscribers.
Json events_reply(std::int64_t count) {
  Json events = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    // The id suffix and payload value grow with i, so rows are not all the same width. For
    // example, i = 42 gives an id ending in "42" and a payload of {"n": 42}.
    events.push_back(Json{{"emitted_at", "2030-01-01T00:00:00.123+00:00"}, {"name", "orders.created"},
                          {"id", "evt-0000000000000000000000" + std::to_string(i)}, {"payload", Json{{"n", i}}}});
  }
  return Json{{"events", std::move(events)}, {"subscribers", subscribers(count)}};
}

// The reply shape that `events subscribers` lays out: the subscriber list alone under
// "subscribers".
Json subscribers_reply(std::int64_t count) { return Json{{"subscribers", subscribers(count)}}; }

// `count` schedules named nightly-<i>. Apart from the name, every field is the same in every row.
Json schedules_reply(std::int64_t count) {
  Json schedules = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    schedules.push_back(Json{{"name", "nightly-" + std::to_string(i)}, {"source", "dynamic"}, {"tenant_id", "acme"},
                             {"cron_expr", "0 3 * * *"}, {"tz", "Europe/Berlin"},
                             {"worker_list", Json::array({"a", "b"})}, {"max_inflight", 1},
                             {"missed_fire_policy", "skip"}, {"next_fire_at", "2030-01-01T02:00:00+00:00"}});
  }
  return Json{{"schedules", std::move(schedules)}};
}

// `count` conversations named standup-<i>. Each has three participants and is marked terminated
// with a reason.
Json conversations_reply(std::int64_t count) {
  Json rooms = Json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    rooms.push_back(Json{{"name", "standup-" + std::to_string(i)}, {"tenant_id", "acme"}, {"shape", "status-sync"},
                         {"turns_recorded", 12}, {"participants", Json::array({"alice", "bob", "carol"})},
                         {"terminated", true}, {"termination_reason", "turn_cap"}});
  }
  return Json{{"conversations", std::move(rooms)}};
}

using ReplyOf = Json (*)(std::int64_t);
using Layout = std::function<std::string(const Json&)>;

// Entries in a reply of `count`: the events list holds `count` events and `count` subscribers.
std::int64_t entries_in(ReplyOf reply_of, std::int64_t count) { return reply_of == events_reply ? 2 * count : count; }

// Reports microseconds per entry. kIsIterationInvariantRate multiplies entries/1e6 by the
// iteration count and divides by elapsed seconds, and kInvert turns that around. For example, 1000
// entries at 2 ms per iteration give 0.001 / 0.002 = 0.5, inverted to 2 µs per entry.
void time_per_entry(benchmark::State& state, std::int64_t entries) {
  state.counters["us_per_entry"] = benchmark::Counter(static_cast<double>(entries) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// The reply is built once from the benchmark's argument, and each iteration lays out the whole
// reply. text_bytes keeps the size from the last iteration.
void BM_Layout(benchmark::State& state, ReplyOf reply_of, Layout layout) {
  const Json reply = reply_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = layout(reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // For the events list, entries_in counts events and subscribers together, so an argument of 1000
  // is reported as 2000 entries.
  time_per_entry(state, entries_in(reply_of, state.range(0)));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

// The floor: the same reply as the command's JSON form.
void BM_IndentedJson(benchmark::State& state, ReplyOf reply_of) {
  // Measured on the same reply as the layout beside it, so the two per-entry times can be compared
  // directly.
  const Json reply = reply_of(state.range(0));
  for (auto _ : state) {
    std::string text = agent_proto::json::dump_indented(reply);
    benchmark::DoNotOptimize(text);
  }
  time_per_entry(state, entries_in(reply_of, state.range(0)));
}

// Adapts the two-argument subscribers renderer to the one-argument Layout by fixing its second
// argument as "orders.created".
std::string subscribers_layout(const Json& reply) { return agent_cli::render_events_subscribers_text(reply, "orders.created"); }

// Each command is registered twice, once as its text layout and once as its indented-JSON floor,
// and each is run at 1000 and 10000 entries.
QUELMO_BENCHMARK_CAPTURE(BM_Layout, webhooks, webhooks_reply, agent_cli::render_webhooks_text)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_IndentedJson, webhooks, webhooks_reply)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_Layout, events_list, events_reply, agent_cli::render_events_list_text)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_IndentedJson, events_list, events_reply)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_Layout, events_subscribers, subscribers_reply, subscribers_layout)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_IndentedJson, events_subscribers, subscribers_reply)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_Layout, schedules, schedules_reply, agent_cli::render_schedules_text)->Arg(1000)->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_IndentedJson, schedules, schedules_reply)->Arg(1000)->Arg(10000);
// The conversations layout, the last pair, has the same two sizes as the others.
QUELMO_BENCHMARK_CAPTURE(BM_Layout, conversations, conversations_reply, agent_cli::render_conversations_list_text)
    ->Arg(1000)
    ->Arg(10000);
QUELMO_BENCHMARK_CAPTURE(BM_IndentedJson, conversations, conversations_reply)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace client_renderers_bench
