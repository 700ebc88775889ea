// Recording turns in conversation rooms:
// - turns per second through `record_turn`, 16 tasks at once on a pool of four threads, all in one
//   room or spread over 100 rooms, in memory ("store:0") and in rooms kept in a SQLite file
//   ("store:1"), each turn storing its row and the room's meters; the rooms are freeform rooms
//   created without criteria (closing checks that read no transcript). Beside it the floor, the
//   same turn rows written straight to the store by the same 16 tasks ("BM_BareTurnRowCommit");
// - `TerminationEngine::evaluate` with every criterion set and none met, and `round_robin`, over a
//   transcript of 10 000 turns of five participants;
// - one sweep of the silence ticker over 1000 rooms of 50 and of 500 turns, every criterion
//   evaluated and none met, no turn timed out: time and bytes allocated per sweep;
// - resuming a room of 10 000 stored turns from a SQLite file into a manager that does not hold it;
// - the bytes allocated per recorded turn (every allocation while counting, freed or not) and the
//   bytes kept per turn, over 1000 turns recorded one after another in a room that already holds
//   10 or 10 000 turns, every criterion evaluated after each turn (time per iteration is then
//   mostly that evaluation over the transcript). The transcript's own array is reserved beforehand, so that its growth (one
//   doubling now and then, whatever the room's size) is not charged to the turns measured.

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_proto/conversation/shape_defaults.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/policies.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "agent_runtime/conversation/termination.hpp"
#include "support/bench_store.hpp"
#include "support/finish_task.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"

namespace conversation_turn_bench {
namespace {

using agent_proto::TurnRecord;
using agent_proto::TurnType;
using agent_runtime::conversation::ConversationManager;
using agent_runtime::conversation::GuardedRoom;
using agent_runtime::conversation::Room;
using agent_runtime::conversation::RoomHandle;

constexpr int kTasks = 16;
constexpr int kThreads = 4;
constexpr int kTurnsPerIteration = 1024;
constexpr int kTranscriptTurns = 10000;
constexpr int kMeasuredTurns = 1000;
const std::vector<std::string> kParticipants = {"planner", "critic", "researcher", "writer", "reviewer"};

std::shared_ptr<ConversationManager> new_manager() {
  auto bus = agent_runtime::observability::TelemetryBus::new_with_capacities(16, 16);
  return std::make_shared<ConversationManager>(agent_runtime::observability::MetricsHandle::create(),
                                               std::move(*bus), agent_async::system_clock());
}

// Criteria that are all evaluated after every turn and never met: a participant who never speaks
// keeps "all have spoken" open.
agent_proto::TerminationCriteria open_criteria() {
  agent_proto::TerminationCriteria criteria;
  criteria.turn_cap = std::numeric_limits<std::uint32_t>::max();
  criteria.consecutive_passes = 3;
  criteria.convergence_count = std::numeric_limits<std::uint32_t>::max();
  criteria.silent_for_ms = 3600000;
  criteria.all_have_spoken_once = true;
  criteria.cost_cap_usd = 1e12;
  criteria.token_cap = std::numeric_limits<std::uint64_t>::max();
  criteria.quorum_pass = 5;
  return criteria;
}

// A room of five speaking participants and one silent one, closing on `criteria`.
// The criteria of a freeform room created without any: its caps on cost and tokens are looked at
// after each turn, the rest only by hand.
agent_proto::TerminationCriteria freeform_criteria() {
  return agent_runtime::conversation::merge_termination(
      {}, agent_proto::conversation::shape_defaults(agent_proto::ConversationShape::freeform, 6).terminate_on);
}

agent_proto::ConversationConfig room_config(std::string name, bool stored, agent_proto::TerminationCriteria criteria) {
  agent_proto::ConversationConfig config;
  config.name = std::move(name);
  config.tenant_id = "acme";
  config.participants = kParticipants;
  config.participants.push_back("silent");
  config.shape = agent_proto::ConversationShape::decision;
  config.policy = agent_proto::ConversationPolicy::RoundRobin{};
  config.allowed_turn_types = agent_proto::conversation::shape_defaults(config.shape, 6).allowed_turn_types;
  config.terminate_on = std::move(criteria);
  config.transcript_persist = stored ? agent_proto::ConversationPersist::db : agent_proto::ConversationPersist::memory;
  config.created_at = "2026-03-01T00:00:00+00:00";
  return config;
}

RoomHandle hold(ConversationManager& manager, agent_proto::ConversationConfig config) {
  Room room;
  room.config = std::move(config);
  const auto key = ConversationManager::key(room.config.tenant_id, room.config.name);
  auto handle = std::make_shared<GuardedRoom>(std::move(room));
  static_cast<void>(manager.insert_if_absent(key, handle));
  return handle;
}

agent_proto::conversation::SpeechRequest speech(std::string room, int i) {
  agent_proto::conversation::SpeechRequest request;
  request.tenant_id = "acme";
  request.name = std::move(room);
  request.sender = kParticipants[static_cast<std::size_t>(i) % kParticipants.size()];
  request.text = "A turn of about sixty bytes of text, as workers tend to send.";
  request.tokens_used = 120;
  request.cost_usd = 0.0004;
  return request;
}

std::string room_name(int i) { return "room-" + std::to_string(i); }

// Runs `turn(room, i)` for kTurnsPerIteration values of i over `rooms`, kTasks tasks at once.
template <typename Turn>
void run_turns(benchmark::State& state, int rooms, Turn turn) {
  boost::asio::thread_pool pool(kThreads);
  std::atomic<bool> failed = false;
  int base = 0;
  for (auto _ : state) {
    std::latch finished(kTasks);
    for (int task = 0; task < kTasks; ++task) {
      boost::asio::co_spawn(
          pool,
          [&, task, base]() -> agent_async::Task<void> {
            for (int i = task; i < kTurnsPerIteration; i += kTasks) {
              const int n = base + i;
              std::string room = room_name(n % rooms);
              const bool ok = co_await turn(std::move(room), n);
              if (!ok) failed = true;
            }
          },
          [&finished, log = agent_async::LogCompletion{"conversation turn bench"}](std::exception_ptr error) {
            log(error);
            finished.count_down();
          });
    }
    finished.wait();
    base += kTurnsPerIteration;
  }
  pool.join();
  if (failed) state.SkipWithError("a turn was refused or failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTurnsPerIteration);
}

void BM_RecordTurn(benchmark::State& state) {
  const auto rooms = static_cast<int>(state.range(0));
  const bool stored = state.range(1) == 1;
  const auto manager = new_manager();
  std::unique_ptr<quelmo_bench::BenchStore> store;
  if (stored) {
    store = std::make_unique<quelmo_bench::BenchStore>(quelmo_bench::StoreKind::file, 8, "conversation-turns");
    if (store->error()) {
      state.SkipWithError(store->error()->c_str());
      return;
    }
    std::shared_ptr<agent_storage::Storage> shared(std::shared_ptr<void>(), &store->store());
    const auto install = [](std::shared_ptr<ConversationManager> m,
                            std::shared_ptr<agent_storage::Storage> storage) -> agent_async::Task<bool> {
      co_await m->install_storage(std::move(storage));
      co_return true;
    };
    quelmo_bench::finish(install(manager, shared));
  }
  for (int i = 0; i < rooms; ++i) {
    auto config = room_config(room_name(i), stored, freeform_criteria());
    if (store) {
      agent_storage::conversations::CreateConversationRequest row{config.name, config.tenant_id,
                                                                  agent_runtime::conversation::serialise_data(config)};
      quelmo_bench::finish(store->store().create_conversation(std::move(row)));
    }
    hold(*manager, std::move(config));
  }
  run_turns(state, rooms, [&](std::string room, int n) -> agent_async::Task<bool> {
    auto turn = co_await manager->record_turn(speech(std::move(room), n), TurnType::speak);
    co_return turn.has_value();
  });
}

void BM_BareTurnRowCommit(benchmark::State& state) {
  const auto rooms = static_cast<int>(state.range(0));
  quelmo_bench::BenchStore store(quelmo_bench::StoreKind::file, 8, "conversation-bare-rows");
  if (store.error()) {
    state.SkipWithError(store.error()->c_str());
    return;
  }
  std::atomic<std::int64_t> next_id = 0;
  run_turns(state, rooms, [&](std::string room, int n) -> agent_async::Task<bool> {
    agent_storage::conversations::CreateConversationTurnRequest row;
    row.turn_id = "turn-" + std::to_string(next_id++);
    row.tenant_id = "acme";
    row.conversation_name = std::move(room);
    row.sender = kParticipants[static_cast<std::size_t>(n) % kParticipants.size()];
    row.turn_type = "speak";
    row.text = "A turn of about sixty bytes of text, as workers tend to send.";
    row.payload_json = R"({"__seq":1})";
    row.tokens_used = 120;
    row.cost_usd = 0.0004;
    row.emitted_at = agent_proto::time::now();
    auto stored = co_await store.store().create_conversation_turn(std::move(row));
    co_return stored.has_value();
  });
}

std::vector<TurnRecord> long_transcript() {
  std::vector<TurnRecord> transcript;
  transcript.reserve(kTranscriptTurns);
  for (int i = 0; i < kTranscriptTurns; ++i) {
    TurnRecord turn;
    turn.sender = kParticipants[static_cast<std::size_t>(i * 7) % kParticipants.size()];
    turn.turn_type = i % 4 == 3 ? TurnType::pass : TurnType::speak;
    transcript.push_back(std::move(turn));
  }
  return transcript;
}

void BM_Evaluate(benchmark::State& state) {
  const auto transcript = long_transcript();
  const auto criteria = open_criteria();
  std::vector<std::string> participants = kParticipants;
  participants.push_back("silent");
  const auto now = agent_async::MonotonicTime::clock::now();
  const agent_runtime::conversation::TerminationInputs inputs{
      criteria, agent_proto::ConversationShape::decision, transcript, participants, 1.0, 1000, now};
  for (auto _ : state) {
    auto reason = agent_runtime::conversation::TerminationEngine::evaluate(inputs, now);
    if (reason) state.SkipWithError("a criterion was met");
    benchmark::DoNotOptimize(reason);
  }
}

void BM_RoundRobin(benchmark::State& state) {
  const auto transcript = long_transcript();
  for (auto _ : state) {
    auto next = agent_runtime::conversation::round_robin(transcript, kParticipants);
    benchmark::DoNotOptimize(next);
  }
}

// Records `count` turns in the room `room`, one after another.
agent_async::Task<bool> record_many_in(std::shared_ptr<ConversationManager> manager, std::string room, int count,
                                       int first = 0) {
  for (int i = first; i < first + count; ++i) {
    auto turn = co_await manager->record_turn(speech(room, i), TurnType::speak);
    if (!turn) co_return false;
  }
  co_return true;
}

agent_async::Task<bool> record_many(std::shared_ptr<ConversationManager> manager, int first, int count) {
  co_return co_await record_many_in(std::move(manager), "grown", count, first);
}

void BM_BytesPerTurn(benchmark::State& state) {
  const auto held = static_cast<int>(state.range(0));
  double allocated_per_turn = 0;
  double kept_per_turn = 0;
  double allocations_per_turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto manager = new_manager();
    const RoomHandle room = hold(*manager, room_config("grown", false, open_criteria()));
    room->room.transcript.reserve(static_cast<std::size_t>(held + kMeasuredTurns));
    if (!quelmo_bench::finish(record_many(manager, 0, held)).value_or(false)) state.SkipWithError("filling failed");
    state.ResumeTiming();
    std::int64_t bytes = 0;
    std::int64_t kept = 0;
    std::int64_t allocations = 0;
    // Counted inside the task, so that the io_context of `finish` is not charged to the turns.
    const auto counted = [&](std::shared_ptr<ConversationManager> m) -> agent_async::Task<bool> {
      const std::int64_t start_kept = quelmo_bench::begin_heap_count();
      const std::int64_t start_bytes = quelmo_bench::bytes_allocated_counted();
      const std::int64_t start_allocations = quelmo_bench::allocations_counted();
      const bool ok = co_await record_many(m, held, kMeasuredTurns);
      bytes = quelmo_bench::bytes_allocated_counted() - start_bytes;
      allocations = quelmo_bench::allocations_counted() - start_allocations;
      kept = quelmo_bench::heap_in_use() - start_kept;
      quelmo_bench::end_heap_count();
      co_return ok;
    };
    if (!quelmo_bench::finish(counted(manager)).value_or(false)) state.SkipWithError("recording failed");
    allocated_per_turn = static_cast<double>(bytes) / kMeasuredTurns;
    kept_per_turn = static_cast<double>(kept) / kMeasuredTurns;
    allocations_per_turn = static_cast<double>(allocations) / kMeasuredTurns;
  }
  state.counters["bytes_allocated_per_turn"] = allocated_per_turn;
  state.counters["bytes_kept_per_turn"] = kept_per_turn;
  state.counters["allocations_per_turn"] = allocations_per_turn;
}

void BM_Sweep(benchmark::State& state) {
  constexpr int kRooms = 1000;
  const auto turns = static_cast<int>(state.range(0));
  const auto manager = new_manager();
  for (int i = 0; i < kRooms; ++i) {
    auto config = room_config(room_name(i), false, open_criteria());
    config.turn_timeout_ms = 3600000;
    const RoomHandle room = hold(*manager, std::move(config));
    room->room.last_activity = agent_async::MonotonicTime::clock::now();
    for (int t = 0; t < turns; ++t) {
      TurnRecord turn;
      turn.sender = kParticipants[static_cast<std::size_t>(t) % kParticipants.size()];
      turn.text = "A turn of about sixty bytes of text, as workers tend to send.";
      room->room.transcript.push_back(std::move(turn));
    }
  }
  std::int64_t bytes = 0;
  std::int64_t allocations = 0;
  const auto counted = [&](std::shared_ptr<ConversationManager> m) -> agent_async::Task<bool> {
    quelmo_bench::begin_heap_count();
    const std::int64_t start_bytes = quelmo_bench::bytes_allocated_counted();
    const std::int64_t start_allocations = quelmo_bench::allocations_counted();
    co_await m->sweep_silent_rooms();
    bytes = quelmo_bench::bytes_allocated_counted() - start_bytes;
    allocations = quelmo_bench::allocations_counted() - start_allocations;
    quelmo_bench::end_heap_count();
    co_return true;
  };
  for (auto _ : state) {
    if (!quelmo_bench::finish(counted(manager)).value_or(false)) state.SkipWithError("the sweep did not end");
  }
  state.counters["bytes_allocated"] = static_cast<double>(bytes);
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_ResumeTenThousandTurns(benchmark::State& state) {
  quelmo_bench::BenchStore store(quelmo_bench::StoreKind::file, 4, "conversation-resume");
  if (store.error()) {
    state.SkipWithError(store.error()->c_str());
    return;
  }
  std::shared_ptr<agent_storage::Storage> shared(std::shared_ptr<void>(), &store.store());
  const auto writer = new_manager();
  const auto install = [](std::shared_ptr<ConversationManager> m,
                          std::shared_ptr<agent_storage::Storage> storage) -> agent_async::Task<bool> {
    co_await m->install_storage(std::move(storage));
    co_return true;
  };
  quelmo_bench::finish(install(writer, shared));
  const auto created = quelmo_bench::finish(writer->create(room_config("stored", true, freeform_criteria())));
  if (!created || !created->has_value() ||
      !quelmo_bench::finish(record_many_in(writer, "stored", kTranscriptTurns)).value_or(false)) {
    state.SkipWithError("the room was not stored");
    return;
  }
  const auto reader = new_manager();
  quelmo_bench::finish(install(reader, shared));
  const auto key = ConversationManager::key("acme", "stored");
  for (auto _ : state) {
    auto resumed = quelmo_bench::finish(reader->resume("acme", "stored", 0));
    if (!resumed || !resumed->has_value() || (*resumed)->transcript.size() != kTranscriptTurns) {
      state.SkipWithError("the resume failed");
      break;
    }
    state.PauseTiming();
    const auto held = reader->expect_room("acme", "stored");
    if (held) reader->remove_if_same(key, *held);
    state.ResumeTiming();
  }
}

QUELMO_BENCHMARK(BM_RecordTurn)
    ->ArgNames({"rooms", "store"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
QUELMO_BENCHMARK(BM_BareTurnRowCommit)->ArgNames({"rooms"})->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_RoundRobin)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_Sweep)->ArgNames({"turns"})->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_ResumeTenThousandTurns)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_BytesPerTurn)->ArgNames({"held"})->Arg(10)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace conversation_turn_bench
