#pragma once

// Spans: named stretches of work with fields, inside which events happen and other spans open.
// A span gets a span id and belongs to a trace (the trace id of its root); its end time is
// reported to the subscriber, which may export it. Asynchronous code carries the span it runs in
// as a `SpanContext` value in its own state (the run, the connection) and passes it to the events
// and spans it makes; the thread-local stack behind `SpanScope` and `current_span` serves
// synchronous scopes only and must never be held across a `co_await`, where the coroutine may
// resume on another thread. A span that the subscriber's filter rejects is not made: its context
// is its parent's.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_log/field.hpp"
#include "agent_log/level.hpp"

namespace agent_log {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// What a span is, fixed when it opens. Shared, immutable; children hold their parent. The name
// and the target are texts of the program's own with static storage (literals), so that opening
// a span copies neither.
struct SpanData {
  std::string_view name;
  std::string_view target;
  Level level = Level::info;
  std::vector<OwnedField> fields;
  TraceId trace_id{};
  SpanId span_id{};
  // The enclosing span, or null for the root of a trace.
  std::shared_ptr<const SpanData> parent;
  Timestamp start{};
};

// The span that events and new spans belong to: a cheap value to copy and keep. Empty for "no
// span".
class SpanContext {
 public:
  SpanContext() = default;
  explicit SpanContext(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}

  // The innermost span, or null.
  [[nodiscard]] const SpanData* data() const noexcept { return data_.get(); }
  [[nodiscard]] const std::shared_ptr<const SpanData>& shared() const noexcept { return data_; }
  [[nodiscard]] bool empty() const noexcept { return data_ == nullptr; }

 private:
  std::shared_ptr<const SpanData> data_;
};

// An open span; it ends when `end` is called or when it is destroyed. Move-only.
class Span {
 public:
  // A span that was not made (filtered out, or no subscriber): its context is its parent's.
  Span() = default;
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  // Opens a span named `name` under `parent` (its trace id is the parent's, or a new random one
  // for a root), when the installed subscriber's filter lets `level` and `target` through;
  // otherwise the span is not made and its context is `parent`, at the cost of the filter's
  // check alone: nothing is allocated, copied or drawn at random. The fields are copied; `name`
  // and `target` must be literals (they are kept as views). Thread-safe.
  [[nodiscard]] static Span open(Level level, std::string_view target, std::string_view name,
                                 std::initializer_list<Field> fields, SpanContext parent);
  [[nodiscard]] static Span open(Level level, std::string_view target, std::string_view name,
                                 std::span<const Field> fields, SpanContext parent);

  // The same under the innermost span of this thread's `SpanScope` stack.
  [[nodiscard]] static Span open(Level level, std::string_view target, std::string_view name,
                                 std::initializer_list<Field> fields = {});

  // The context of this span while it is open, else (not made, or ended) its parent's.
  [[nodiscard]] SpanContext context() const { return made_ ? SpanContext(made_) : parent_; }

  // Ends the span now: the subscriber receives it with the current time. A second call, and a
  // call on a span that was not made, do nothing.
  void end();

 private:
  std::shared_ptr<const SpanData> made_;
  SpanContext parent_;
};

// Makes `context` the innermost span of the calling thread until the scope ends. For synchronous
// code only: never keep one across a `co_await`. Scopes must end in the reverse order of their
// making on each thread.
class SpanScope {
 public:
  explicit SpanScope(SpanContext context);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
};

// The innermost span of the calling thread's `SpanScope` stack, or the empty context.
[[nodiscard]] SpanContext current_span();

}  // namespace agent_log
