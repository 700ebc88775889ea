#pragma once

// The subscriber that logging set-up installs: it passes events and spans through the filter,
// formats each passing event as one line of the chosen layout on the calling thread and hands it
// to a `LineWriter`, whose thread writes it to a file descriptor (standard error in the
// program), and hands finished spans to the batch processor of the trace exporter when there is
// one. A logging call never waits for the descriptor's reader: when the writer's queue is full,
// lines are dropped, and the WARN line "Log lines dropped while standard error was not read" with
// the field `dropped` (target "agent_cli::logging", when the filter passes it) says how many.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent_cli/logging/batch_span_processor.hpp"
#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/line_writer.hpp"
#include "agent_cli/logging/log_format.hpp"
#include "agent_log/subscriber.hpp"

namespace agent_cli::logging {

// The message of the line that counts the lines dropped.
inline constexpr std::string_view kDroppedLinesMessage = "Log lines dropped while standard error was not read";

class LogSubscriber final : public agent_log::Subscriber {
 public:
  // Writes lines of `format` (human lines with ANSI colours when `colours`) to `fd`, which must
  // stay open for the subscriber's life, through a queue of `queue_bytes`. `spans` receives the
  // finished spans; null for no trace export.
  LogSubscriber(Filter filter, LogFormat format, bool colours, int fd, std::shared_ptr<BatchSpanProcessor> spans,
                std::size_t queue_bytes = kLineQueueBytes);

  [[nodiscard]] std::uint8_t max_verbosity() const noexcept override { return filter_.max_verbosity(); }
  [[nodiscard]] bool enabled(agent_log::Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  // Formats the line on the calling thread and queues it whole; never waits for the descriptor.
  void on_event(const agent_log::Event& event) override;
  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) override;
  // `LineWriter::flush`.
  bool flush(std::chrono::milliseconds bound) override;

  // The lines dropped so far because the queue was full. Thread-safe.
  [[nodiscard]] std::uint64_t dropped_lines() const { return lines_.dropped(); }

 private:
  Filter filter_;
  LogFormat format_;
  bool colours_;
  std::shared_ptr<BatchSpanProcessor> spans_;
  LineWriter lines_;
};

// Appends the line of `event` in `format` (with colours when `colours`, for human lines) to `out`.
// Cannot fail.
void append_line(std::string& out, const agent_log::Event& event, LogFormat format, bool colours);

}  // namespace agent_cli::logging
