// The listings of schedules and dynamic webhooks over the Unix socket, the records kept in SQLite
// on a database file.
//
// BM_ScheduleList/1000: "schedule.list" of 1000 stored schedules of 10 tenants, from the request
// leaving a registered client until its whole answer (about 400 KiB of JSON) has been read and
// decoded by the client: one listing query, the conversion of each row, each schedule's next fire
// from its cron text, the JSON view and the frame.
//
// BM_WebhookList/1000: "webhook.list" of 1000 dynamic webhooks of 10 tenants (and no declared
// one), measured the same way: one listing query, the conversion of each row, each webhook's
// view with its public address.
//
// Floors beside them, over the same connection: BM_ScheduleListMatchingNothing and
// BM_WebhookListMatchingNothing (a tenant filter no record has: the query and the empty answer),
// and BM_BareRoundTrip, a request the method table refuses at once ("no.such.method"). Every
// figure is per request, with p50 and p99.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_runtime/webhook/db_dynamic_webhook_store.hpp"
#include "support/bench_store.hpp"
#include "support/finish_task.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace listing_requests_bench {
namespace {

using agent_proto::Json;
using agent_runtime::server::RuntimeServer;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

constexpr int kRecords = 1000;

// Stores `count` schedules with a worker list, an input and a description, over 10 tenants.
agent_async::Task<bool> fill_schedules(std::shared_ptr<agent_runtime::schedule::ScheduleStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    agent_runtime::schedule::ScheduleSpec spec;
    spec.cron_expr = std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *";
    spec.tz = i % 2 == 0 ? "UTC" : "Europe/Berlin";
    spec.worker_list = {"fetch", "summarise"};
    spec.input = Json{{"report", "daily"}, {"limit", i}};
    spec.description = "schedule number " + std::to_string(i);
    auto created = co_await store->create("tenant-" + std::to_string(i % 10), "schedule-" + std::to_string(i),
                                          agent_runtime::schedule::ScheduleSource::dynamic, std::move(spec),
                                          std::nullopt, std::nullopt);
    if (!created) co_return false;
  }
  co_return true;
}

// Stores `count` dynamic webhooks, every other one sync with a replay header, over 10 tenants.
agent_async::Task<bool> fill_webhooks(std::shared_ptr<agent_runtime::webhook::DynamicWebhookStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    agent_runtime::webhook::DynamicWebhookSpec spec;
    if (i % 2 == 0) {
      spec.target = "ingest";
      spec.response_mode = agent_proto::WebhookResponseMode::sync;
      spec.timeout_ms = 5000;
      spec.dedupe_header = "X-Delivery-Id";
    } else {
      spec.worker_list = {"fetch", "summarise"};
    }
    spec.description = "webhook number " + std::to_string(i);
    auto created = co_await store->create("tenant-" + std::to_string(i % 10), "webhook-" + std::to_string(i),
                                          std::move(spec), std::nullopt);
    if (!created) co_return false;
  }
  co_return true;
}

// Sends `method` with `params` once per iteration and waits for its answer, whose `key` array
// must hold `expected` elements (any answer when `expected` is negative).
void measure(benchmark::State& state, RuntimeServer server, std::string_view method, const Json& params,
             std::string_view key, int expected) {
  SocketRuntime runtime(std::move(server));
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("bench")) {
    state.SkipWithError("the client did not register");
    return;
  }
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const auto answer = client.call(method, params);
    latencies.add(std::chrono::steady_clock::now() - begun);
    if (!answer) {
      state.SkipWithError("no answer");
      return;
    }
    if (expected >= 0 && (!answer->result || answer->result->at(key).size() != static_cast<std::size_t>(expected))) {
      state.SkipWithError("the listing did not hold the records");
      return;
    }
  }
  latencies.report(state);
}

// A server whose schedules (`schedules`) or dynamic webhooks (otherwise) are 1000 records in a
// fresh SQLite file, or none when the records could not be stored.
std::optional<RuntimeServer> server_with_records(quelmo_bench::BenchStore& database, bool schedules) {
  if (database.error()) return std::nullopt;
  agent_runtime::test_support::WorkflowServers servers;
  RuntimeServer server = servers.build();
  if (schedules) {
    auto store = std::make_shared<agent_runtime::schedule::DbScheduleStore>(database.shared_store());
    if (quelmo_bench::finish(fill_schedules(store, kRecords)) != std::optional<bool>(true)) return std::nullopt;
    return std::move(server).with_schedule_store(std::move(store));
  }
  auto store = std::make_shared<agent_runtime::webhook::DbDynamicWebhookStore>(database.shared_store());
  if (quelmo_bench::finish(fill_webhooks(store, kRecords)) != std::optional<bool>(true)) return std::nullopt;
  return std::move(server).with_dynamic_webhook_store(std::move(store));
}

void listing(benchmark::State& state, bool schedules, const Json& params, int expected) {
  quelmo_bench::BenchStore database(quelmo_bench::StoreKind::file, 2, "listing-requests");
  auto server = server_with_records(database, schedules);
  if (!server) {
    state.SkipWithError("the records were not stored");
    return;
  }
  measure(state, std::move(*server), schedules ? "schedule.list" : "webhook.list", params,
          schedules ? "schedules" : "webhooks", expected);
}

void BM_ScheduleList(benchmark::State& state) { listing(state, true, Json::object(), kRecords); }
void BM_ScheduleListMatchingNothing(benchmark::State& state) {
  listing(state, true, Json{{"tenant_id", "nobody"}}, 0);
}
void BM_WebhookList(benchmark::State& state) { listing(state, false, Json::object(), kRecords); }
void BM_WebhookListMatchingNothing(benchmark::State& state) {
  listing(state, false, Json{{"tenant_id", "nobody"}}, 0);
}
void BM_BareRoundTrip(benchmark::State& state) {
  agent_runtime::test_support::WorkflowServers servers;
  measure(state, servers.build(), "no.such.method", Json::object(), "", -1);
}

QUELMO_BENCHMARK(BM_ScheduleList)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(BM_WebhookList)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(BM_ScheduleListMatchingNothing)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_WebhookListMatchingNothing)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace listing_requests_bench
