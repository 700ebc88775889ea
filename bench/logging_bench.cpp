// Logging: an event the filter rejects (by its level alone, and by its target), one JSON line of
// five fields formatted into a string, and whole events per second from the logging call to the
// line writer's thread, which writes them to /dev/null (JSON and coloured human lines, and a line
// logged through spdlog's default logger, which the bridge routes into the same subscriber).
// Spans: opening and ending one that the filter rejects, one that is made for the line layouts
// alone, and one that is exported: handed to the batch processor, whose rounds (run every 256
// spans on the benchmark's thread, as they run on the io thread in the program) encode each
// batch as an OTLP export request and hand it to an exporter that drops it. The last is the cost
// a span adds to the io thread with trace export on.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "agent_cli/logging/batch_span_processor.hpp"
#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/json_line.hpp"
#include "agent_cli/logging/log_subscriber.hpp"
#include "agent_cli/logging/otlp_request.hpp"
#include "agent_cli/logging/spdlog_bridge.hpp"
#include "agent_log/dispatch.hpp"
#include "support/registration.hpp"

namespace logging_bench {
namespace {

using agent_cli::logging::LogFormat;
using agent_cli::logging::LogSubscriber;

constexpr std::string_view kFilter = "info,quelmo::quiet=warn";

// /dev/null, open for the program's life.
int null_device() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Encodes each batch as the OTLP exporter does and drops the bytes.
class EncodingExporter final : public agent_cli::logging::SpanExporter {
 public:
  void export_batch(std::vector<agent_cli::logging::FinishedSpan> batch, std::function<void()> done) override {
    const std::string request = agent_cli::logging::encode_export_request({}, batch);
    benchmark::DoNotOptimize(request.data());
    done();
  }
};

// The process's subscriber: one of two LogSubscribers with the same filter (INFO and above,
// except WARN and above for "quelmo::quiet"), JSON lines to /dev/null, one without trace export
// and one with it; a benchmark chooses which one gets the events and spans. spdlog's default
// logger is routed into it.
class Switch final : public agent_log::Subscriber {
 public:
  Switch()
      : spans_(std::make_shared<agent_cli::logging::BatchSpanProcessor>(
            agent_cli::logging::BatchSettings{2048, std::chrono::milliseconds(0), 512},
            std::make_shared<EncodingExporter>())),
        lines_(*agent_cli::logging::parse_strict(kFilter), LogFormat::Json, false, null_device(), nullptr),
        exported_(*agent_cli::logging::parse_strict(kFilter), LogFormat::Json, false, null_device(), spans_) {
    spans_->start(io_.get_executor());
  }

  std::uint8_t max_verbosity() const noexcept override { return lines_.max_verbosity(); }
  bool enabled(agent_log::Level level, std::string_view target) const noexcept override {
    return lines_.enabled(level, target);
  }
  void on_event(const agent_log::Event& event) override { current().on_event(event); }
  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) override {
    current().on_span_end(span, end);
  }

  void export_spans(bool on) { exporting_.store(on); }
  // Runs the batch processor's round that is due, on the calling thread.
  void run_round() {
    io_.poll_one();
    io_.poll_one();
  }
  [[nodiscard]] std::size_t spans_dropped() const { return spans_->dropped(); }

 private:
  LogSubscriber& current() { return exporting_.load(std::memory_order_relaxed) ? exported_ : lines_; }

  boost::asio::io_context io_;
  std::shared_ptr<agent_cli::logging::BatchSpanProcessor> spans_;
  LogSubscriber lines_;
  LogSubscriber exported_;
  std::atomic<bool> exporting_{false};
};

Switch& install_once() {
  static const std::shared_ptr<Switch> installed = [] {
    auto subscriber = std::make_shared<Switch>();
    agent_log::install_global(subscriber);
    agent_cli::logging::route_spdlog_into(subscriber);
    return subscriber;
  }();
  return *installed;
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
  LogSubscriber human(*agent_cli::logging::parse_strict("info"), LogFormat::Human, true, null_device(), nullptr);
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

// A node's span: three fields, under a run's span.
void open_and_end_node_spans(benchmark::State& state, std::string_view target, Switch* rounds) {
  auto run = agent_log::Span::open(agent_log::Level::info, "agent_dag::execution", "run",
                                   {{"dag_id", "dag-0123456789abcdef0123456789abcdef"}, {"durable", false}},
                                   agent_log::SpanContext());
  const std::string node = "summarize-findings";
  std::uint32_t attempt = 0;
  for (auto _ : state) {
    auto span = agent_log::Span::open(agent_log::Level::info, target, "node",
                                      {{"node", node}, {"worker", node}, {"attempt", ++attempt}}, run.context());
    span.end();
    if (rounds != nullptr && attempt % 256 == 0) rounds->run_round();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpanFilteredOut(benchmark::State& state) {
  install_once().export_spans(false);
  open_and_end_node_spans(state, "quelmo::quiet::execution", nullptr);
}
QUELMO_BENCHMARK(BM_SpanFilteredOut);

void BM_SpanForTheLinesOnly(benchmark::State& state) {
  install_once().export_spans(false);
  open_and_end_node_spans(state, "agent_dag::execution", nullptr);
}
QUELMO_BENCHMARK(BM_SpanForTheLinesOnly);

void BM_SpanExported(benchmark::State& state) {
  Switch& subscriber = install_once();
  subscriber.export_spans(true);
  const std::size_t dropped_before = subscriber.spans_dropped();
  open_and_end_node_spans(state, "agent_dag::execution", &subscriber);
  subscriber.run_round();
  subscriber.export_spans(false);
  // Every span reached the exporter: none was dropped for a full queue.
  state.counters["spans_dropped"] = static_cast<double>(subscriber.spans_dropped() - dropped_before);
}
QUELMO_BENCHMARK(BM_SpanExported);

}  // namespace
}  // namespace logging_bench
