#include "agent_cli/logging/log_subscriber.hpp"

#include <string>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "agent_cli/logging/human_line.hpp"
#include "agent_cli/logging/json_line.hpp"
#include "spdlog_levels.hpp"

namespace agent_cli::logging {

namespace {

// The line arrives formatted: the sink writes it as it is.
class LineAsIs final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
    dest.append(message.payload.begin(), message.payload.end());
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineAsIs>(); }
};

}  // namespace

LogSubscriber::LogSubscriber(Filter filter, LogFormat format, bool colours, std::shared_ptr<spdlog::sinks::sink> sink,
                             std::shared_ptr<BatchSpanProcessor> spans)
    : filter_(std::move(filter)), format_(format), colours_(colours), sink_(std::move(sink)), spans_(std::move(spans)) {
  sink_->set_formatter(std::make_unique<LineAsIs>());
}

void LogSubscriber::on_event(const agent_log::Event& event) {
  thread_local std::string line;
  line.clear();
  if (format_ == LogFormat::Json) {
    append_json_line(line, event);
  } else {
    append_human_line(line, event, colours_);
  }
  const spdlog::details::log_msg message(spdlog::source_loc{}, spdlog::string_view_t(event.target.data(), event.target.size()),
                                         spdlog_level(event.level), spdlog::string_view_t(line.data(), line.size()));
  sink_->log(message);
}

void LogSubscriber::on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) {
  if (spans_) spans_->enqueue(FinishedSpan{span, end});
}

}  // namespace agent_cli::logging
