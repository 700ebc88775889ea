// The observability listener: "/metrics" scrapes per second over one kept loopback connection,
// with 1000 labelled series in the registry (the whole request: reading the server's counters,
// setting the two gauges, rendering, and the HTTP exchange). The render alone is in
// metrics_bench.cpp.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_runtime/observability/observability_binding.hpp"
#include "support/http_client.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"

namespace observability_bench {
namespace {

namespace asio = boost::asio;
using agent_runtime::observability::ObservabilityBindError;
using agent_runtime::observability::ObservabilityBinding;

// Builds a server whose registry holds 1000 worker dispatch series, binds the listener on a
// separate io thread, then sends one GET /metrics per iteration over a single client connection,
// keeping the last body size as scrape_bytes.
void BM_MetricsScrape(benchmark::State& state) {
  agent_runtime::test_support::ServerBuilder builder;
  auto server = std::make_shared<agent_runtime::server::RuntimeServer>(builder.build());
  for (int i = 0; i < 1000; ++i) server->metrics().record_worker_dispatch("worker-" + std::to_string(i));

  asio::io_context io;
  // The work guard keeps io.run from returning while no handlers are pending, so the thread stays
  // up to serve the listener.
  auto work = asio::make_work_guard(io);
  std::jthread thread([&io] { io.run(); });

  agent_runtime::config::ObservabilityConfig config;
  // Port 0 lets the system pick a free port; the client reads the chosen one from local_address.
  config.port = 0;
  std::promise<std::expected<ObservabilityBinding, ObservabilityBindError>> bound;
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        auto binding = co_await agent_runtime::observability::bind_observability(config, server);
        bound.set_value(std::move(binding));
      },
      agent_async::LogCompletion{"bench bind"});
  // Blocks until the coroutine sets the promise; config and server are captured by reference and
  // outlive this wait.
  auto binding = bound.get_future().get();
  if (!binding) {
    state.SkipWithError(binding.error().message.c_str());
  } else {
    agent_runtime::test_support::Client client(binding->local_address().port);
    std::size_t bytes = 0;
    for (auto _ : state) {
      client.send("GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n");
      const auto answer = client.read_answer();
      // An empty body ends the run with an error, so no rate is reported from failed scrapes.
      if (answer.body.empty()) {
        state.SkipWithError("empty scrape");
        break;
      }
      bytes = answer.body.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["scrape_bytes"] = static_cast<double>(bytes);
  }
  binding = std::unexpected(ObservabilityBindError{});  // drops the listener
  work.reset();
  // Makes io.run return even with handlers left, so the jthread's join at scope exit does not
  // hang.
  io.stop();
}
QUELMO_BENCHMARK(BM_MetricsScrape)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace observability_bench
