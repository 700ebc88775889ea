#include "agent_log/dispatch.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace agent_log {

namespace {

std::atomic<Subscriber*> installed{nullptr};
// The installed subscriber's `max_verbosity`, 0 before the installation.
std::atomic<std::uint8_t> installed_max{0};

// Owns the installed subscriber for the life of the process. It is deliberately never destroyed:
// static objects destroyed at exit, and threads still running then, may log.
std::shared_ptr<Subscriber>& owner() {
  static auto* const held = new std::shared_ptr<Subscriber>();
  return *held;
}

std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool install_global(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  std::lock_guard lock(install_mutex());
  if (installed.load(std::memory_order_acquire) != nullptr) return false;
  owner() = std::move(subscriber);
  installed_max.store(owner()->max_verbosity(), std::memory_order_release);
  installed.store(owner().get(), std::memory_order_release);
  return true;
}

Subscriber* global_subscriber() noexcept { return installed.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) noexcept {
  if (verbosity(level) > installed_max.load(std::memory_order_relaxed)) return false;
  Subscriber* subscriber = global_subscriber();
  return subscriber != nullptr && subscriber->enabled(level, target);
}

bool flush(std::chrono::milliseconds bound) {
  Subscriber* subscriber = global_subscriber();
  return subscriber == nullptr || subscriber->flush(bound);
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
         const SpanContext& span) {
  if (!enabled(level, target)) return;
  const Event event{level, target, message, fields, span.data(),
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  global_subscriber()->on_event(event);
}

}  // namespace agent_log
