#pragma once

// The process's one subscriber and the calls that log through it. Before a subscriber is
// installed every event and span is dropped; the first installation stays for the rest of the
// process (the subscriber is never destroyed, so logging stays valid while static objects are
// destroyed at exit). A call whose level no target can pass costs one atomic load.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "agent_log/field.hpp"
#include "agent_log/level.hpp"
#include "agent_log/span.hpp"
#include "agent_log/subscriber.hpp"

namespace agent_log {

// Installs `subscriber` for the whole process. Returns false, and keeps the installed one, when
// one is already installed. Thread-safe.
bool install_global(std::shared_ptr<Subscriber> subscriber);

// The installed subscriber, or null before the installation. Thread-safe.
[[nodiscard]] Subscriber* global_subscriber() noexcept;

// Whether an event of `level` from `target` would be written. Thread-safe.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Waits until the installed subscriber has written every event logged before the call, for at
// most `bound` (`Subscriber::flush`); true when it has, and when none is installed. The program
// calls it before it writes to standard error itself and before it exits. Thread-safe.
bool flush(std::chrono::milliseconds bound);

// Logs `message` with `fields` at `level` from `target`, inside `span`, through the installed
// subscriber, with the current time. Thread-safe; the arguments are read before it returns.
void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
         const SpanContext& span);

// The same inside the innermost span of the calling thread's `SpanScope` stack.
inline void log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
  if (!enabled(level, target)) return;
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()), current_span());
}

// The same inside `span`: how coroutines log, with the span context they carry.
inline void log_in(const SpanContext& span, Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {}) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()), span);
}

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::trace, target, message, fields);
}

}  // namespace agent_log
