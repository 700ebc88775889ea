#pragma once

// Collects finished spans in a bounded queue and hands them to a `SpanExporter` in batches, from
// a task on the io_context that wakes once per schedule delay. A span that finds the queue full
// is dropped: ending a span never waits. Spans still queued when the process ends are not sent;
// nothing is flushed at exit. Spans held by sends that have not ended count against the queue
// size too, so an unreachable collector cannot make memory grow.

#include <chrono>
#include <cstddef>
#include <memory>

#include "agent_cli/logging/span_exporter.hpp"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace agent_cli::logging {

struct BatchSettings {
  // Spans held at most, queued or being sent.
  std::size_t max_queue_size = 2048;
  // The time between two rounds of sending.
  std::chrono::milliseconds schedule_delay{5000};
  // Spans in one batch at most.
  std::size_t max_export_batch_size = 512;
  friend bool operator==(const BatchSettings&, const BatchSettings&) = default;
};

class BatchSpanProcessor {
 public:
  // `exporter` receives the batches; it is kept for the processor's life.
  BatchSpanProcessor(BatchSettings settings, std::shared_ptr<SpanExporter> exporter);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues `span`, or drops it when the queue is full. Thread-safe; never waits for the sender.
  void enqueue(FinishedSpan span);

  // Starts the sending task on `executor`. Each round hands every queued span to the exporter,
  // in batches of at most `max_export_batch_size`. A second call does nothing. The task ends when
  // its io_context stops; it keeps what it needs alive by itself.
  void start(const boost::asio::any_io_executor& executor);

  // The spans dropped so far because the queue was full. Thread-safe.
  [[nodiscard]] std::size_t dropped() const;

  // What the processor shares with its task and with the sends under way.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_cli::logging
