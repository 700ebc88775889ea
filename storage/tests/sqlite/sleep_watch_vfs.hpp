#pragma once

// A SQLite file layer for tests: the platform's default layer, except that it counts the sleeps
// SQLite asks of it. SQLite sleeps while a connection's busy handler waits for another
// connection's lock, so a sleep counted shows that a connection opened through this layer waits
// for a lock (its busy time-out holds) rather than failing at once. A connection uses the layer
// when it is opened with the name `SleepWatch::kName` (`OpenOptions::vfs`, or the "vfs" option
// of a store's URL) after `SleepWatch::instance()` has registered it. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <sqlite3.h>

namespace agent_storage::sqlite {

class SleepWatch {
 public:
  static constexpr const char* kName = "quelmo-sleep-watch";

  // The one watch of the process, its layer registered with SQLite by the first call: a file
  // layer is registered process-wide, by name.
  static SleepWatch& instance() {
    static SleepWatch watch;
    return watch;
  }

  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // The sleeps counted so far.
  [[nodiscard]] int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Waits up to `limit` until more than `seen` sleeps are counted; true when they are.
  [[nodiscard]] bool wait_beyond(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return counted_.wait_for(lock, limit, [this, seen] { return sleeps_ > seen; });
  }

 private:
  SleepWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    // The copy shares the default layer's methods and data; only the sleep is its own.
    vfs_ = *base_;
    vfs_.zName = kName;
    vfs_.pNext = nullptr;
    vfs_.xSleep = &SleepWatch::sleep;
    sqlite3_vfs_register(&vfs_, 0);
  }

  static int sleep(sqlite3_vfs* /*vfs*/, int microseconds) {
    SleepWatch& watch = instance();
    {
      std::lock_guard lock(watch.mutex_);
      ++watch.sleeps_;
    }
    watch.counted_.notify_all();
    return watch.base_->xSleep(watch.base_, microseconds);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::condition_variable counted_;
  int sleeps_ = 0;
};

}  // namespace agent_storage::sqlite
