/*
 * Turns log events into formatted lines for a LineWriter on a descriptor, and forwards ended spans
 * to a batch span processor when one is given. The filter is consulted once, at construction, to
 * decide whether the writer gets a layout for its dropped-lines notice.
 */
#include "agent_cli/logging/log_subscriber.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "agent_cli/logging/human_line.hpp"
#include "agent_cli/logging/json_line.hpp"

namespace agent_cli::logging {

namespace {

constexpr std::string_view kSubscriberTarget = "agent_cli::logging";

// The layout of the line that counts dropped lines, or none when the filter stops that line.
LineWriter::NoticeLayout notice_layout(const Filter& filter, LogFormat format, bool colours) {
  // When warnings for this target are filtered out, the writer gets no layout and writes no
  // notice.
  if (!filter.enabled(agent_log::Level::warn, kSubscriberTarget)) return nullptr;
  return [format, colours](std::string& out, std::uint64_t dropped) {
    // The notice is a warn event with one "dropped" field holding the count, stamped with the time
    // it is written.
    const std::array<agent_log::Field, 1> fields{agent_log::Field("dropped", dropped)};
    const agent_log::Event event{
        agent_log::Level::warn, kSubscriberTarget, kDroppedLinesMessage, fields, nullptr,
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
    append_line(out, event, format, colours);
  };
}

}  // namespace

void append_line(std::string& out, const agent_log::Event& event, LogFormat format, bool colours) {
  if (format == LogFormat::Json) {
    append_json_line(out, event);
  } else {
    append_human_line(out, event, colours);
  }
}

// lines_ is built from filter_, not from the moved-from parameter, so filter_ must be declared
// before lines_.
LogSubscriber::LogSubscriber(Filter filter, LogFormat format, bool colours, int fd,
                             std::shared_ptr<BatchSpanProcessor> spans, std::size_t queue_bytes)
    : filter_(std::move(filter)),
      format_(format),
      colours_(colours),
      spans_(std::move(spans)),
      lines_(fd, queue_bytes, notice_layout(filter_, format, colours)) {}

void LogSubscriber::on_event(const agent_log::Event& event) {
  // One buffer per thread is reused for every event on that thread. It is cleared first, and write
  // copies the text into its own queue before returning.
  thread_local std::string line;
  line.clear();
  append_line(line, event, format_, colours_);
  lines_.write(line);
}

void LogSubscriber::on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp end) {
  // Without a processor, ended spans are discarded.
  if (spans_) spans_->enqueue(FinishedSpan{span, end});
}

bool LogSubscriber::flush(std::chrono::milliseconds bound) { return lines_.flush(bound); }

}  // namespace agent_cli::logging
