#pragma once

// The subscriber that logging set-up installs: it passes events and spans through the filter,
// writes each passing event as one line of the chosen layout into an spdlog sink (standard error
// in the program, a null sink in benchmarks), and hands finished spans to the batch processor
// of the trace exporter when there is one.

#include <memory>

#include "agent_cli/logging/batch_span_processor.hpp"
#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/log_format.hpp"
#include "agent_log/subscriber.hpp"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace agent_cli::logging {

class LogSubscriber final : public agent_log::Subscriber {
 public:
  // Writes lines of `format` (human lines with ANSI colours when `colours`) into `sink`, whose
  // formatter it replaces with one that writes each line as it is. `spans` receives the finished
  // spans; null for no trace export.
  LogSubscriber(Filter filter, LogFormat format, bool colours, std::shared_ptr<spdlog::sinks::sink> sink,
                std::shared_ptr<BatchSpanProcessor> spans);

  [[nodiscard]] std::uint8_t max_verbosity() const noexcept override { return filter_.max_verbosity(); }
  [[nodiscard]] bool enabled(agent_log::Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  // Formats the line on the calling thread and hands it to the sink in one piece.
  void on_event(const agent_log::Event& event) override;
  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) override;

 private:
  Filter filter_;
  LogFormat format_;
  bool colours_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::shared_ptr<BatchSpanProcessor> spans_;
};

}  // namespace agent_cli::logging
