// The conversation rooms' building blocks:
// - reading a "conversation.create" parameter object that names every key (`read_create_params`);
// - the stored form of a room's configuration, written and read back (`serialise_data` then
//   `config_from_data`, no database);
// - a turn id of each scheme (`next_id`);
// - `expect_room` among 10 000 held rooms, each iteration 16 000 lookups in all (items per second
//   is lookups per second): on the benchmark's own thread ("tasks:0"), and by 1 and by 16 tasks at
//   once on a pool of four threads;
// - the heap one idle room holds in the manager (its configuration, lock and map entry), counted by
//   the program's own operator new over 1000 rooms ("heap_bytes_per_room").

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_proto/conversation/create_params.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"

namespace conversation_bench {
namespace {

using agent_runtime::conversation::ConversationManager;
using agent_runtime::conversation::GuardedRoom;
using agent_runtime::conversation::Room;
using agent_runtime::conversation::RoomHandle;

// Split evenly among the tasks: 16 000 / 1 and 16 000 / 16 = 1 000 both divide exactly, so the
// item count below matches the lookups actually made.
constexpr int kLookupsPerIteration = 16000;
constexpr int kThreads = 4;
constexpr int kHeldRooms = 10000;

constexpr std::string_view kCreateParams = R"({
  "name": "  quarterly design review  ",
  "tenant_id": "acme-corporation",
  "participants": ["planner", "critic", "researcher", "writer", 7, "reviewer"],
  "observers": ["auditor", "observer-2"],
  "shape": "decision",
  "moderator": "chair",
  "policy": {"kind": "custom", "name": "weighted-vote"},
  "allowed_turn_types": ["speak", "address", "reply", "pushback", "agree", "pass"],
  "terminate_on": {"turn_cap": 40, "consecutive_passes": 3, "convergence_count": 3, "silent_for_ms": 120000,
                   "all_have_spoken_once": true, "cost_cap_usd": 2.5, "token_cap": 200000,
                   "predicate": "agree >= 3", "quorum_pass": 2},
  "turn_timeout_ms": 45000,
  "allow_late_join": false,
  "idempotency_required": true,
  "participant_crash_policy": "terminate",
  "id_scheme": "uuid",
  "transcript_persist": "db",
  "publish_to_bus": true
})";

// A parse failure yields a default Json instead of failing here. Every caller checks the result of
// read_create_params and skips the benchmark when it is refused.
agent_proto::Json create_params() {
  auto params = agent_proto::json::parse(kCreateParams);
  return params ? std::move(*params) : agent_proto::Json();
}

// Each call makes its own manager with a telemetry bus of capacities 16 and 16, so no benchmark
// sees another's rooms.
std::shared_ptr<ConversationManager> new_manager() {
  auto bus = agent_runtime::observability::TelemetryBus::new_with_capacities(16, 16);
  return std::make_shared<ConversationManager>(agent_runtime::observability::MetricsHandle::create(),
                                               std::move(*bus), agent_async::system_clock());
}

std::string room_name(int i) { return "conversation-room-" + std::to_string(i); }

// A room as a create request of every key makes it, named `name`.
RoomHandle new_room(const agent_proto::ConversationConfig& config, std::string name) {
  // Copies the shared configuration, then replaces only the name, so the rooms differ by name and
  // creation time alone.
  Room room;
  room.config = config;
  room.config.name = std::move(name);
  room.created_at = agent_proto::time::now();
  return std::make_shared<GuardedRoom>(std::move(room));
}

void BM_ReadCreateParams(benchmark::State& state) {
  const agent_proto::Json params = create_params();
  // The timestamp is taken once outside the loop, so the clock read is not part of the timed work.
  const agent_proto::time::Timestamp now = agent_proto::time::now();
  for (auto _ : state) {
    auto config = agent_proto::conversation::read_create_params(params, now);
    if (!config) state.SkipWithError("the parameters were refused");
    benchmark::DoNotOptimize(config);
  }
}

void BM_StoredFormRoundTrip(benchmark::State& state) {
  // Reads the configuration once, untimed; each iteration then serialises it and reads it back
  // with the original name and tenant.
  const auto config = agent_proto::conversation::read_create_params(create_params(), agent_proto::time::now());
  if (!config) {
    state.SkipWithError("the parameters were refused");
    return;
  }
  const agent_proto::time::Timestamp created_at = agent_proto::time::now();
  for (auto _ : state) {
    auto data = agent_runtime::conversation::serialise_data(*config);
    auto read = agent_runtime::conversation::config_from_data(config->name, config->tenant_id, data, created_at);
    benchmark::DoNotOptimize(read);
  }
}

void BM_NextId(benchmark::State& state, agent_proto::IdScheme scheme) {
  const auto manager = new_manager();
  for (auto _ : state) {
    auto id = manager->next_id(scheme);
    if (!id) state.SkipWithError("no id was made");
    benchmark::DoNotOptimize(id);
  }
}

void BM_ExpectRoomAmongTenThousand(benchmark::State& state) {
  const auto manager = new_manager();
  const auto config = agent_proto::conversation::read_create_params(create_params(), agent_proto::time::now());
  if (!config) {
    state.SkipWithError("the parameters were refused");
    return;
  }
  // Inserts 10 000 rooms keyed by tenant and name; the insert result is discarded because every
  // name is distinct.
  for (int i = 0; i < kHeldRooms; ++i) {
    const std::string name = room_name(i);
    static_cast<void>(manager->insert_if_absent(ConversationManager::key(config->tenant_id, name),
                                                new_room(*config, name)));
  }
  // The names are built ahead of the lookups, so no string is formatted inside the timed loops.
  std::vector<std::string> names;
  for (int i = 0; i < kHeldRooms; ++i) names.push_back(room_name(i));
  const auto tasks = static_cast<int>(state.range(0));
  const std::string tenant = config->tenant_id;
  // Atomic because pool threads set it when tasks > 0.
  std::atomic<bool> missed = false;
  if (tasks == 0) {
    for (auto _ : state) {
      for (int i = 0; i < kLookupsPerIteration; ++i) {
        // Because 31 and 10 000 share no factor, i * 31 % 10 000 reaches every room once in the
        // first 10 000 lookups; the remaining 6 000 repeat. For example, i = 323 gives 10 013 % 10
        // 000 = 13.
        auto room = manager->expect_room(tenant, names[(i * 31) % kHeldRooms]);
        if (!room) missed = true;
      }
    }
    if (missed) state.SkipWithError("a held room was not found");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLookupsPerIteration);
    return;
  }
  // The pool is created before the timed loop, so starting its four threads is not measured.
  boost::asio::thread_pool pool(kThreads);
  for (auto _ : state) {
    // A new latch each iteration; each task's completion counts it down, so the wait below returns
    // only once every task has finished.
    std::latch finished(tasks);
    for (int task = 0; task < tasks; ++task) {
      boost::asio::co_spawn(
          pool,
          [&, task]() -> agent_async::Task<void> {
            const int lookups = kLookupsPerIteration / tasks;
            for (int i = 0; i < lookups; ++i) {
              // The offset task * 7919 starts each task at a different room: task 1 at 7 919, task
              // 2 at 15 838 % 10 000 = 5 838.
              auto room = manager->expect_room(tenant, names[(task * 7919 + i * 31) % kHeldRooms]);
              if (!room) missed = true;
            }
            co_return;
          },
          [&finished, log = agent_async::LogCompletion{"conversation bench task"}](std::exception_ptr error) {
            log(error);
            finished.count_down();
          });
    }
    finished.wait();
  }
  // Joins the pool threads before the function's locals are destroyed.
  pool.join();
  if (missed) state.SkipWithError("a held room was not found");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLookupsPerIteration);
}

void BM_IdleRoomMemory(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto config = agent_proto::conversation::read_create_params(create_params(), agent_proto::time::now());
  if (!config) {
    state.SkipWithError("the parameters were refused");
    return;
  }
  std::int64_t kept = 0;
  for (auto _ : state) {
    // The manager is created before counting begins, so only the rooms, their locks and their map
    // entries are counted.
    const auto manager = new_manager();
    const std::int64_t before = quelmo_bench::begin_heap_count();
    for (int i = 0; i < count; ++i) {
      const std::string name = room_name(i);
      static_cast<void>(manager->insert_if_absent(ConversationManager::key(config->tenant_id, name),
                                                  new_room(*config, name)));
    }
    kept = quelmo_bench::heap_in_use() - before;
    quelmo_bench::end_heap_count();
  }
  // Uses the figure from the last of the iterations, divided by the number of rooms inserted.
  state.counters["heap_bytes_per_room"] = static_cast<double>(kept) / static_cast<double>(count);
}

QUELMO_BENCHMARK(BM_ReadCreateParams)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_StoredFormRoundTrip)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK_CAPTURE(BM_NextId, ulid, agent_proto::IdScheme::ulid);
QUELMO_BENCHMARK_CAPTURE(BM_NextId, uuid, agent_proto::IdScheme::uuid);
// Arg 0 runs the lookups on the benchmark thread; 1 and 16 spread them over the pool. Real time is
// used because the benchmark thread only waits while pool threads work, so its CPU time would miss
// that work.
QUELMO_BENCHMARK(BM_ExpectRoomAmongTenThousand)
    ->ArgName("tasks")
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Three iterations, each with a fresh manager of 1 000 rooms.
QUELMO_BENCHMARK(BM_IdleRoomMemory)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace conversation_bench
