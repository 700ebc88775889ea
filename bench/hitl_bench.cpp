// Approvals held for a human decision, over an SQLite ledger file:
// - park → click → wake: one call parks (its record is written), a click is recorded and wakes
//   it, and the call returns its approval; the whole round, two ledger writes included;
// - the heap that 1000 parked calls hold, counted by the program's own operator new once every
//   record is written ("heap_KiB_per_call"; SQLite's own page cache is not counted), and the
//   time to park them;
// - BM_HttpApproveHeldCall: a "tool.call" over the runtime's Unix socket is held by a stand-in
//   interceptor; once its record is written (not timed), POST "/hitl/approvals/{id}" with a
//   "run" key whose verification is cached, on one kept loopback connection, from the request's
//   first byte until both the POST's answer and the released call's answer are read: the caller
//   check, the ledger read, the decision write, the wake, the tool's dispatch and the two
//   announcements. Its floor, BM_HttpBareRoundTrip, is GET "/webhooks/_health" on the same kind
//   of connection to the same listener: the listener's bare HTTP round trip.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdlib.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_runtime/webhook/webhook_ingress.hpp"
#include "agent_storage/open.hpp"
#include "contract/forwarding_storage.hpp"
#include "hitl/hitl_testing.hpp"
#include "support/heap_count.hpp"
#include "support/http_client.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"

namespace hitl_bench {
namespace {

using agent_async::Task;
using agent_runtime::hitl::HitlCoordinator;
using agent_storage::StorageResult;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;

// Counts the records written, and fires `on_write` (when set) for the next one: a call whose
// record is written is parked.
class CountingLedger final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  StorageResult<PendingApprovalRecord> create_pending_approval(CreatePendingApprovalRequest request) override {
    auto created = co_await ForwardingStorage::create_pending_approval(std::move(request));
    ++written;
    if (auto signal = std::exchange(on_write, nullptr)) signal->fire();
    co_return created;
  }
  std::atomic<std::int64_t> written{0};
  std::shared_ptr<agent_async::OneShot<>> on_write;  // touched on the io_context's one thread only
};

// A migrated ledger in a fresh directory, the coordinator over it, and an io_context.
struct Bench {
  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-hitl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    blocking = std::make_shared<agent_async::BlockingPool>(2);
    auto opened = run(agent_storage::open("sqlite:" + (dir / "ledger.db").string(), blocking));
    if (!opened.has_value()) std::abort();
    std::shared_ptr<agent_storage::Storage> store = std::move(*opened);
    if (!run(store->migrate()).has_value()) std::abort();
    ledger = std::make_shared<CountingLedger>(store);
    hitl = std::make_shared<HitlCoordinator>(blocking);
    run(install(hitl, ledger));
  }
  ~Bench() {
    hitl.reset();
    ledger.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static Task<bool> install(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger) {
    co_await hitl->install_storage(ledger);
    co_return true;
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&out, task = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(task)); },
        agent_async::LogCompletion{"hitl bench"});
    io.restart();
    io.run();
    if (!out) std::abort();
    return std::move(*out);
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  std::shared_ptr<agent_async::BlockingPool> blocking;
  std::shared_ptr<CountingLedger> ledger;
  std::shared_ptr<HitlCoordinator> hitl;
};

// Parks one call, clicks "approve" once its record is written, and waits for the call's answer.
Task<bool> park_click_wake(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger,
                           std::string id) {
  auto parked = std::make_shared<agent_async::OneShot<>>();
  ledger->on_write = parked;
  auto call = co_await agent_runtime::test_support::start(
      hitl->await_decision(agent_runtime::test_support::suspension(id, 3600), "org-1", "runtime"));
  co_await parked->wait();
  auto clicked = co_await hitl->record_click(id, "approve", std::nullopt);
  auto answered = co_await agent_runtime::test_support::result_of(call);
  co_return clicked.has_value() && answered.has_value();
}

void BM_ParkClickWake(benchmark::State& state) {
  Bench bench;
  std::int64_t round = 0;
  for (auto _ : state) {
    if (!bench.run(park_click_wake(bench.hitl, bench.ledger, "ap-" + std::to_string(round++)))) {
      state.SkipWithError("the round failed");
    }
  }
}

// Parks `count` calls and returns once every record is written; then approves them all and
// waits for every call. Reports through `kept` the heap counted after parking.
Task<bool> park_many(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger,
                     std::string prefix, std::int64_t count, std::int64_t before, std::int64_t* kept) {
  const std::int64_t written = ledger->written.load();
  std::vector<std::shared_ptr<agent_async::OneShot<std::expected<agent_runtime::hitl::ApprovalResolution,
                                                                  agent_proto::FrameworkError>>>>
      calls;
  for (std::int64_t i = 0; i < count; ++i) {
    auto call = co_await agent_runtime::test_support::start(hitl->await_decision(
        agent_runtime::test_support::suspension(prefix + std::to_string(i), 3600), "org-1", "runtime"));
    calls.push_back(std::move(call));
  }
  co_await agent_runtime::test_support::until([&] { return ledger->written.load() >= written + count; });
  *kept = quelmo_bench::heap_in_use() - before;
  bool all = true;
  for (std::int64_t i = 0; i < count; ++i) {
    auto clicked = co_await hitl->record_click(prefix + std::to_string(i), "approve", std::nullopt);
    all = all && clicked.has_value();
  }
  for (const auto& call : calls) {
    auto answered = co_await agent_runtime::test_support::result_of(call);
    all = all && answered.has_value();
  }
  co_return all;
}

void BM_ParkedCallsMemory(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Bench bench;
  std::int64_t round = 0;
  std::int64_t kept = 0;
  for (auto _ : state) {
    const std::int64_t before = quelmo_bench::begin_heap_count();
    const bool ok = bench.run(park_many(bench.hitl, bench.ledger, "r" + std::to_string(round++) + "-", count, before,
                                        &kept));
    quelmo_bench::end_heap_count();
    if (!ok) state.SkipWithError("a parked call failed");
  }
  state.counters["heap_KiB_per_call"] = static_cast<double>(kept) / 1024.0 / static_cast<double>(count);
  state.counters["heap_MiB"] = static_cast<double>(kept) / (1024.0 * 1024.0);
}

// ---- Approvals over HTTP

using agent_proto::Json;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;

// Holds every call under the approval its arguments name, for an hour.
ScriptedReply suspend_named(const agent_proto::RequestMsg& request) {
  const Json& arguments = request.params.at("payload").at("arguments");
  return ScriptedReply::result(Json{{"approval_id", arguments.at("approval")},
                                    {"args_hash", "h1"},
                                    {"outcome", "suspend_for_approval"},
                                    {"target_kind", "tool"},
                                    {"target_name", "search"},
                                    {"timeout_secs", 3600}});
}

ScriptedReply answer_at_once(const agent_proto::RequestMsg&) { return ScriptedReply::result(Json::object()); }

// The runtime of the HTTP rounds: tool calls on its Unix socket, the webhook ingress on loopback,
// an SQLite ledger file attached, a "run" key stored beside it, the interceptor and the tool as
// stand-ins, and a client.
class HttpApprovals {
 public:
  HttpApprovals() : runtime_(build(bench_, key_)) {
    auto bound = runtime_.run(agent_runtime::webhook::start_webhook_ingress(runtime_.shared_server()));
    if (!bound || !*bound) std::abort();
    ingress_.emplace(std::move(**bound));
    tools_.emplace(runtime_.socket_path(), "tools",
                   Json{{"tools", Json::array({Json{{"name", "search"},
                                                    {"description", "bench tool"},
                                                    {"parameters", Json::object()}}})}},
                   answer_at_once);
    interceptor_.emplace(
        runtime_.socket_path(), "approver",
        Json{{"interceptors", Json::array({Json{{"hook", "before_tool_execution"}, {"priority", 1}, {"mode", "observe"}}})}},
        suspend_named);
    tools_->stop_recording();
    interceptor_->stop_recording();
    client_.emplace(runtime_.socket_path());
    if (!client_->register_client("client")) std::abort();
  }
  ~HttpApprovals() {
    client_.reset();
    interceptor_.reset();
    tools_.reset();
    auto stopped = runtime_.start(ingress_->shutdown());
    stopped.wait();
  }
  HttpApprovals(const HttpApprovals&) = delete;
  HttpApprovals& operator=(const HttpApprovals&) = delete;

  std::uint16_t port() const { return ingress_->local_address().port; }
  const std::string& key() const { return key_; }

  // Sends a call held under `approval_id` and returns once its record is written.
  std::string hold(const std::string& approval_id) {
    const std::int64_t written = bench_.ledger->written.load();
    const std::string call = client_->request(
        "tool.call", Json{{"tool_name", "search"}, {"arguments", Json{{"approval", approval_id}}}});
    while (bench_.ledger->written.load() == written) {
    }
    return call;
  }
  // Whether the call `correlation_id` answered with a result.
  bool released(const std::string& correlation_id) {
    auto envelope = client_->receive_reply(correlation_id);
    if (!envelope) return false;
    auto response = agent_runtime::test_support::StandInExtension::response_of(*envelope);
    return response && response->result.has_value();
  }

 private:
  static Task<std::optional<std::string>> store_key(std::shared_ptr<agent_storage::Storage> ledger) {
    auto org = co_await ledger->default_org_id();
    auto plain = agent_auth::key::ApiKeyPlaintext::generate();
    auto hash = agent_auth::hash::hash_key(plain);
    if (!org || !hash) co_return std::nullopt;
    agent_storage::api_keys::CreateApiKeyRequest request{*org, "bench key", agent_auth::scope::Scope::run,
                                                         plain.lookup_prefix(), *hash};
    auto stored = co_await ledger->create_api_key(std::move(request));
    if (!stored) co_return std::nullopt;
    co_return plain.expose();
  }

  // A server over the bench's ledger with a "run" key stored in it, hashed at a low cost.
  static agent_runtime::server::RuntimeServer build(Bench& bench, std::string& key) {
    static agent_runtime::test_support::ServerBuilder builder;
    agent_runtime::config::RuntimeConfig config = agent_runtime::test_support::ServerBuilder::base_config();
    config.auth.argon2.memory_kib = 8;
    config.auth.argon2.iterations = 1;
    // Built first: building sets the process-wide hashing cost the key is stored with.
    agent_runtime::server::RuntimeServer built = builder.build(std::move(config));
    std::optional<std::string> stored = bench.run(store_key(bench.ledger));
    if (!stored) std::abort();
    key = std::move(*stored);
    return bench.run(std::move(built)
                         .with_api_key_store(std::make_shared<agent_runtime::auth::DbBackedApiKeyStore>(bench.ledger))
                         .with_hitl_storage(bench.ledger));
  }

  Bench bench_;
  std::string key_;
  agent_runtime::test_support::SocketRuntime runtime_;
  std::optional<agent_runtime::webhook::WebhookBinding> ingress_;
  std::optional<ScriptedStandIn> tools_;
  std::optional<ScriptedStandIn> interceptor_;
  std::optional<agent_runtime::test_support::StandInExtension> client_;
};

std::string approve_request(const std::string& approval_id, const std::string& key) {
  return "POST /hitl/approvals/" + approval_id + "?decision=approve HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
         key + "\r\nContent-Length: 0\r\n\r\n";
}

void BM_HttpApproveHeldCall(benchmark::State& state) {
  HttpApprovals approvals;
  agent_runtime::test_support::Client http(approvals.port());
  // The first use of the key verifies it; every timed one finds it in the cache.
  const std::string warm = approvals.hold("warm");
  http.send(approve_request("warm", approvals.key()));
  if (!http.read_answer().head.starts_with("HTTP/1.1 200") || !approvals.released(warm)) {
    state.SkipWithError("the warm-up round failed");
    return;
  }
  quelmo_bench::Latencies latencies;
  std::int64_t round = 0;
  for (auto _ : state) {
    const std::string id = "ap-http-" + std::to_string(round++);
    const std::string call = approvals.hold(id);
    const std::string request = approve_request(id, approvals.key());
    const auto begun = std::chrono::steady_clock::now();
    http.send(request);
    const bool answered = http.read_answer().head.starts_with("HTTP/1.1 200");
    const bool went_on = approvals.released(call);
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    latencies.add(elapsed);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!answered || !went_on) {
      state.SkipWithError("a round failed");
      return;
    }
  }
  latencies.report(state);
}

void BM_HttpBareRoundTrip(benchmark::State& state) {
  HttpApprovals approvals;
  agent_runtime::test_support::Client http(approvals.port());
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    http.send("GET /webhooks/_health HTTP/1.1\r\nHost: bench\r\n\r\n");
    const bool answered = http.read_answer().head.starts_with("HTTP/1.1 200");
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    latencies.add(elapsed);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!answered) {
      state.SkipWithError("the probe failed");
      return;
    }
  }
  latencies.report(state);
}

QUELMO_BENCHMARK(BM_ParkClickWake)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_HttpApproveHeldCall)->Unit(benchmark::kMicrosecond)->UseManualTime();
QUELMO_BENCHMARK(BM_HttpBareRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();
QUELMO_BENCHMARK(BM_ParkedCallsMemory)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hitl_bench
