// Logging: an event the filter rejects (by its level alone, and by its target), one JSON line of
// five fields formatted into a string, and whole events per second from the logging call to a
// null spdlog sink (JSON and coloured human lines, and a line logged through spdlog's default
// logger, which the bridge routes into the same subscriber).

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/json_line.hpp"
#include "agent_cli/logging/log_subscriber.hpp"
#include "agent_cli/logging/spdlog_bridge.hpp"
#include "agent_log/dispatch.hpp"
#include "support/registration.hpp"

namespace logging_bench {
namespace {

using agent_cli::logging::LogFormat;
using agent_cli::logging::LogSubscriber;

// The process's subscriber: INFO and above, except WARN and above for "quelmo::quiet"; JSON lines
// into a null sink. spdlog's default logger is routed into it.
void install_once() {
  static const bool installed = [] {
    auto subscriber = std::make_shared<LogSubscriber>(*agent_cli::logging::parse_strict("info,quelmo::quiet=warn"),
                                                      LogFormat::Json, false,
                                                      std::make_shared<spdlog::sinks::null_sink_mt>(), nullptr);
    agent_log::install_global(subscriber);
    agent_cli::logging::route_spdlog_into(subscriber);
    return true;
  }();
  benchmark::DoNotOptimize(installed);
}

void BM_FilteredOutByLevel(benchmark::State& state) {
  install_once();
  const std::string path = "/var/lib/quelmo/skills/reviewer";
  for (auto _ : state) {
    agent_log::debug("quelmo", "Scanned skill directory",
                     {{"directory", path}, {"skills_loaded", 12}, {"source", "operator"}, {"elapsed_ms", 3.5}, {"cached", false}});
  }
}
QUELMO_BENCHMARK(BM_FilteredOutByLevel);

void BM_FilteredOutByTarget(benchmark::State& state) {
  install_once();
  const std::string path = "/var/lib/quelmo/skills/reviewer";
  for (auto _ : state) {
    agent_log::info("quelmo::quiet::loader", "Scanned skill directory",
                    {{"directory", path}, {"skills_loaded", 12}, {"source", "operator"}, {"elapsed_ms", 3.5}, {"cached", false}});
  }
}
QUELMO_BENCHMARK(BM_FilteredOutByTarget);

void BM_JsonLineFiveFields(benchmark::State& state) {
  const std::vector<agent_log::Field> fields = {{"extension", "reviewer"},
                                                {"command", "python3 -m reviewer --socket /tmp/quelmo.sock"},
                                                {"attempt", 2},
                                                {"backoff_secs", 1.5},
                                                {"restarting", true}};
  const agent_log::Event event{agent_log::Level::info, "agent_runtime::process", "Restarting extension process",
                               fields, nullptr, agent_log::Timestamp(std::chrono::seconds(1'714'564'800))};
  std::string line;
  for (auto _ : state) {
    line.clear();
    agent_cli::logging::append_json_line(line, event);
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["bytes_per_line"] = static_cast<double>(line.size());
}
QUELMO_BENCHMARK(BM_JsonLineFiveFields);

void BM_JsonLinesToNullSink(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    agent_log::info("agent_runtime::process", "Restarting extension process",
                    {{"extension", "reviewer"},
                     {"command", "python3 -m reviewer --socket /tmp/quelmo.sock"},
                     {"attempt", 2},
                     {"backoff_secs", 1.5},
                     {"restarting", true}});
  }
  state.SetItemsProcessed(state.iterations());
}
QUELMO_BENCHMARK(BM_JsonLinesToNullSink)->ThreadRange(1, 4)->UseRealTime();

void BM_HumanLinesInColourToNullSink(benchmark::State& state) {
  LogSubscriber human(*agent_cli::logging::parse_strict("info"), LogFormat::Human, true,
                      std::make_shared<spdlog::sinks::null_sink_mt>(), nullptr);
  const std::vector<agent_log::Field> fields = {{"extension", "reviewer"},
                                                {"command", "python3 -m reviewer --socket /tmp/quelmo.sock"},
                                                {"attempt", 2},
                                                {"backoff_secs", 1.5},
                                                {"restarting", true}};
  for (auto _ : state) {
    human.on_event(agent_log::Event{agent_log::Level::info, "agent_runtime::process", "Restarting extension process",
                                    fields, nullptr, agent_log::Timestamp(std::chrono::seconds(1'714'564'800))});
  }
  state.SetItemsProcessed(state.iterations());
}
QUELMO_BENCHMARK(BM_HumanLinesInColourToNullSink);

void BM_SpdlogLinesThroughTheBridgeToNullSink(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    spdlog::info("Restarting extension process extension={} attempt={} max={}", "reviewer", 2, 5);
  }
  state.SetItemsProcessed(state.iterations());
}
QUELMO_BENCHMARK(BM_SpdlogLinesThroughTheBridgeToNullSink);

}  // namespace
}  // namespace logging_bench
