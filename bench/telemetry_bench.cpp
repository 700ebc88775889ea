// The telemetry bus: `emit` of one small extension event per iteration, from 1 and from 8
// threads at once, each through its own copy of one bus sized as the runtime's defaults (a ring
// of 20 000 events, a broadcast capacity of 1 024). With several threads, items per second count
// the emits of all threads over wall time. Measured with no subscriber, as the runtime runs, and
// with one subscriber that never reads, so every emit also hands the event to the channel.

#include <cstdlib>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_runtime/observability/telemetry_bus.hpp"
#include "support/registration.hpp"

namespace telemetry_bench {
namespace {

using agent_proto::EventCategory;
using agent_proto::EventMsg;
using agent_proto::Json;
using agent_runtime::observability::TelemetryBus;

TelemetryBus make_default_bus() {
  auto bus = TelemetryBus::new_with_capacities(20000, 1024);
  if (!bus) std::abort();
  return std::move(bus).value();
}

// What a connection handler emits when an extension registers.
EventMsg registered_event() {
  return EventMsg{EventCategory::extension, "registered",
                  Json{{"extension", "5f0c2a8e-3c1b-4d7e-9a51-0b6f2d4c8e17"},
                       {"id", "search-tools"},
                       {"tools", 3},
                       {"workers", 1}}};
}

void run_emits(benchmark::State& state, const TelemetryBus& shared) {
  const TelemetryBus bus = shared;  // this thread's own copy
  const EventMsg event = registered_event();
  for (auto _ : state) {
    bus.emit(event);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EmitNoSubscriber(benchmark::State& state) {
  static const TelemetryBus bus = make_default_bus();
  run_emits(state, bus);
}
QUELMO_BENCHMARK(BM_EmitNoSubscriber)->Threads(1)->Threads(8)->UseRealTime();

void BM_EmitIdleSubscriber(benchmark::State& state) {
  static const TelemetryBus bus = make_default_bus();
  static auto subscriber = bus.subscribe();
  run_emits(state, bus);
}
QUELMO_BENCHMARK(BM_EmitIdleSubscriber)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace telemetry_bench
