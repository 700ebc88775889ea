// The conversation requests end to end, with a stand-in client (a plain blocking client on the
// frame codec) against the server core listening on a socket in a temporary directory, its
// connections on one io_context thread:
// - "conversation.speak" round trip, one at a time, in a freeform room created without criteria;
//   beside it the floor, a request the method table refuses at once by name ("no.such.method");
// - "conversation.poll" with "since" answering the last 10 turns of a room of 20 and of 10 000
//   turns (the room was filled through the manager);
// - "conversation.list_active" over 1000 rooms.
// Counted: time per request, p50_us and p99_us.
//
// And the bytes allocated by one poll answering 10 turns, the request's handler run directly
// (the closing check, the selection, the JSON answer), in rooms of 20 and of 10 000 turns
// (every allocation while counting, freed or not).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "agent_runtime/conversation/conversation_manager.hpp"
#include "server/conversation_methods.hpp"
#include "support/heap_count.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"

namespace conversation_requests_bench {
namespace {

using agent_proto::Json;
using agent_runtime::conversation::ConversationManager;
using agent_runtime::test_support::ServerBuilder;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;
using quelmo_bench::Latencies;

constexpr int kListedRooms = 1000;

Json room_params(const std::string& name) {
  return Json{{"name", name}, {"participants", {"planner", "critic", "writer"}}};
}

agent_async::Task<bool> fill(std::shared_ptr<ConversationManager> manager, std::string room, int turns) {
  for (int i = 0; i < turns; ++i) {
    agent_proto::conversation::SpeechRequest request;
    request.tenant_id = "default";
    request.name = room;
    request.sender = i % 2 == 0 ? "planner" : "critic";
    request.text = "A turn of about sixty bytes of text, as workers tend to send.";
    auto turn = co_await manager->record_turn(std::move(request), agent_proto::TurnType::speak);
    if (!turn) co_return false;
  }
  co_return true;
}

// A runtime with a registered client and the room "room" holding `turns` turns.
struct Served {
  explicit Served(int turns) : runtime(builder.build().with_default_org_id("single-tenant")),
                               client(runtime.socket_path()) {
    ready = client.register_client("bench") && client.call("conversation.create", room_params("room"))->result &&
            runtime.run(fill(runtime.server().conversations(), "room", turns)).value_or(false);
  }

  ServerBuilder builder;
  SocketRuntime runtime;
  StandInExtension client;
  bool ready = false;
};

// Sends `method` with `params` once per iteration and waits for its answer.
void round_trips(benchmark::State& state, StandInExtension& client, std::string_view method, const Json& params) {
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.receive_reply(client.request(method, params));
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!reply || reply->type != "response") {
      state.SkipWithError("no answer");
      break;
    }
  }
  latencies.report(state);
}

void BM_BareRoundTrip(benchmark::State& state) {
  Served served(0);
  if (!served.ready) {
    state.SkipWithError("not set up");
    return;
  }
  round_trips(state, served.client, "no.such.method", Json::object());
}

void BM_SpeakRoundTrip(benchmark::State& state) {
  Served served(0);
  if (!served.ready) {
    state.SkipWithError("not set up");
    return;
  }
  const Json speech{{"name", "room"}, {"sender", "writer"}, {"text", "A turn of about sixty bytes of text."}};
  round_trips(state, served.client, "conversation.speak", speech);
}

void BM_PollLastTen(benchmark::State& state) {
  const auto turns = static_cast<int>(state.range(0));
  Served served(turns);
  if (!served.ready) {
    state.SkipWithError("not set up");
    return;
  }
  round_trips(state, served.client, "conversation.poll", Json{{"name", "room"}, {"since", turns - 10}});
}

void BM_ListActive(benchmark::State& state) {
  Served served(0);
  if (!served.ready) {
    state.SkipWithError("not set up");
    return;
  }
  for (int i = 1; i < kListedRooms; ++i) {
    if (!served.client.call("conversation.create", room_params("room-" + std::to_string(i)))->result) {
      state.SkipWithError("a room was refused");
      return;
    }
  }
  round_trips(state, served.client, "conversation.list_active", Json::object());
}

void BM_PollHeap(benchmark::State& state) {
  const auto turns = static_cast<int>(state.range(0));
  Served served(turns);
  if (!served.ready) {
    state.SkipWithError("not set up");
    return;
  }
  const Json params{{"name", "room"}, {"since", turns - 10}};
  const agent_runtime::auth::Principal caller{"bench", "single-tenant", agent_auth::scope::Scope::admin};
  std::int64_t bytes = 0;
  std::int64_t allocations = 0;
  std::size_t answered = 0;
  std::string failure;
  const auto counted = [&](std::shared_ptr<const agent_runtime::server::RuntimeServer> server) -> agent_async::Task<bool> {
    const std::string handle = "bench";
    quelmo_bench::begin_heap_count();
    const std::int64_t start_bytes = quelmo_bench::bytes_allocated_counted();
    const std::int64_t start_allocations = quelmo_bench::allocations_counted();
    auto answer = co_await agent_runtime::server::methods::conversation_poll(server, params, caller, handle);
    bytes = quelmo_bench::bytes_allocated_counted() - start_bytes;
    allocations = quelmo_bench::allocations_counted() - start_allocations;
    quelmo_bench::end_heap_count();
    if (!answer) {
      failure = answer.error().text();
    } else {
      answered = answer->at("turns").size();
    }
    co_return answer.has_value();
  };
  for (auto _ : state) {
    if (!served.runtime.run(counted(served.runtime.shared_server())).value_or(false) || answered != 10) {
      failure = "the poll failed: " + failure + " answered " + std::to_string(answered);
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.counters["bytes_allocated"] = static_cast<double>(bytes);
  state.counters["allocations"] = static_cast<double>(allocations);
}

QUELMO_BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_SpeakRoundTrip)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_PollLastTen)->ArgNames({"turns"})->Arg(20)->Arg(10000)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ListActive)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_PollHeap)->ArgNames({"turns"})->Arg(20)->Arg(10000)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace conversation_requests_bench
