#pragma once

// The receiver of every log event and span of the process. A subscriber decides which levels
// and targets pass (its filter), writes the events that pass and may export the spans that end.
// One is installed per process (`dispatch.hpp`); tests and benchmarks call one directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "agent_log/field.hpp"
#include "agent_log/level.hpp"
#include "agent_log/span.hpp"

namespace agent_log {

// One log event as the subscriber sees it: views into the logging call's arguments, valid only
// during `on_event`.
struct Event {
  Level level = Level::info;
  // The emitting module path ("agent_runtime::process"); "quelmo" for the program's own main code.
  std::string_view target;
  // Empty for an event without a message, which carries its fields only.
  std::string_view message;
  std::span<const Field> fields;
  // The innermost span the event happened in, or null.
  const SpanData* span = nullptr;
  Timestamp time{};
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The highest verbosity (1 to 5) that any target may pass, or 0 when nothing passes: lets a
  // caller skip an event without asking `enabled`. Must not change once installed.
  [[nodiscard]] virtual std::uint8_t max_verbosity() const noexcept = 0;

  // Whether an event or span of `level` from `target` passes. Thread-safe; never blocks.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;

  // Writes an event that passed `enabled`. Called from any thread, concurrently.
  virtual void on_event(const Event& event) = 0;

  // Receives a span that ended at `end`. Called from any thread; must not block.
  virtual void on_span_end(const std::shared_ptr<const SpanData>& span, Timestamp end) = 0;

  // Waits until every event passed to `on_event` before the call has been written, for at most
  // `bound`; true when it has. A subscriber that writes each event before `on_event` returns has
  // nothing to wait for. Called from any thread.
  virtual bool flush(std::chrono::milliseconds bound) {
    static_cast<void>(bound);
    return true;
  }
};

}  // namespace agent_log
