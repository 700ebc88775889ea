#pragma once

// A blocking connection pool: at most `max_connections` connections of one database, handed
// out one caller at a time in arrival order (fair queueing), each waiter giving up after the
// acquire time-out. Idle connections are closed after the idle time-out and none lives past
// its maximum lifetime; a pooled connection is tested before it is handed out. A connection
// that reports itself lost when it comes back (`Conn::is_lost()`, where the driver has one) is
// closed instead of pooled, so a server that ended it costs one failed operation even without
// the test. Connections are opened on demand, none is kept open when unused. `acquire` blocks:
// it runs on the blocking pool, never on an I/O thread; `try_acquire` never waits for another
// caller (only the test of the idle connection runs on its thread). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_log/dispatch.hpp"
#include "sql/driver_error.hpp"

namespace agent_storage::sql {

inline constexpr std::string_view kPoolLogTarget = "agent_storage::sql";

struct PoolSettings {
  std::size_t max_connections = 1;
  std::chrono::milliseconds acquire_timeout{30000};
  // An acquisition that takes longer is logged at warning level.
  std::chrono::milliseconds slow_acquire{2000};
  // Absent: an idle connection is never closed (an in-memory database lives in its connection).
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::seconds(600)};
  std::optional<std::chrono::milliseconds> max_lifetime{std::chrono::seconds(1800)};
  bool test_before_acquire = true;
};

template <typename Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
 public:
  using Opener = std::function<std::expected<Conn, DriverError>()>;
  using Tester = std::function<bool(Conn&)>;

  // A connection on loan; it goes back to the pool when the lease ends, or is closed when the
  // lease is marked broken.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, Conn conn, std::chrono::steady_clock::time_point born)
        : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_) {
        pool_->give_back(std::move(conn_), born_, broken_);
      }
    }

    Conn& operator*() noexcept { return conn_; }
    Conn* operator->() noexcept { return &conn_; }
    // The connection is closed instead of going back to the pool.
    void mark_broken() noexcept { broken_ = true; }

   private:
    std::shared_ptr<Pool> pool_;
    Conn conn_;
    std::chrono::steady_clock::time_point born_;
    bool broken_ = false;
  };

  static std::shared_ptr<Pool> create(std::string driver, PoolSettings settings, Opener opener, Tester tester) {
    return std::shared_ptr<Pool>(new Pool(std::move(driver), settings, std::move(opener), std::move(tester)));
  }

  // A connection, waiting in arrival order for up to the acquire time-out. Errors: the
  // opener's error when a new connection cannot be opened; pool_timeout "pool timed out while
  // waiting for an open connection" when the wait runs out. Blocks.
  std::expected<Lease, DriverError> acquire() {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + settings_.acquire_timeout;
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    for (;;) {
      if (waiters_.front() == ticket && (!idle_.empty() || open_ < settings_.max_connections)) {
        waiters_.pop_front();
        std::optional<Idle> reused;
        if (!idle_.empty()) {
          reused = std::move(idle_.back());
          idle_.pop_back();
        } else {
          ++open_;
        }
        cv_.notify_all();
        lock.unlock();
        auto lease = prepare(std::move(reused));
        warn_if_slow(started);
        return lease;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        std::erase(waiters_, ticket);
        cv_.notify_all();
        return std::unexpected(DriverError{DriverError::Kind::pool_timeout, driver_, 0, {}, {},
                                           "pool timed out while waiting for an open connection"});
      }
    }
  }

  // The idle connection at once, or none: none when another caller waits for a connection (it
  // comes first), when none is idle, or when the idle one is too old (left for `acquire` to
  // replace) or fails its test (closed). Never opens a connection and never waits for one; the
  // test, when the settings ask for it, runs on the caller's thread.
  std::optional<Lease> try_acquire() {
    std::optional<Idle> reused;
    {
      std::lock_guard lock(mutex_);
      if (!waiters_.empty() || idle_.empty()) {
        return std::nullopt;
      }
      reused = std::move(idle_.back());
      idle_.pop_back();
    }
    const auto now = std::chrono::steady_clock::now();
    if ((settings_.max_lifetime && now - reused->born > *settings_.max_lifetime) ||
        (settings_.idle_timeout && now - reused->since > *settings_.idle_timeout)) {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(*reused));
      cv_.notify_all();
      return std::nullopt;
    }
    if (settings_.test_before_acquire && !tester_(reused->conn)) {
      reused.reset();
      release_slot();
      return std::nullopt;
    }
    return Lease(this->shared_from_this(), std::move(reused->conn), reused->born);
  }

 private:
  struct Idle {
    Conn conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };

  Pool(std::string driver, PoolSettings settings, Opener opener, Tester tester)
      : driver_(std::move(driver)), settings_(settings), opener_(std::move(opener)), tester_(std::move(tester)) {}

  // Turns a slot won in the queue into a lease: reuses the idle connection when it is still
  // fresh and passes its test, opens a new one otherwise. The slot counts as open throughout.
  std::expected<Lease, DriverError> prepare(std::optional<Idle> reused) {
    const auto now = std::chrono::steady_clock::now();
    if (reused) {
      const bool expired = (settings_.max_lifetime && now - reused->born > *settings_.max_lifetime) ||
                           (settings_.idle_timeout && now - reused->since > *settings_.idle_timeout);
      if (!expired && (!settings_.test_before_acquire || tester_(reused->conn))) {
        return Lease(this->shared_from_this(), std::move(reused->conn), reused->born);
      }
      reused.reset();  // closes the stale connection before a new one is opened
    }
    auto opened = opener_();
    if (!opened) {
      release_slot();
      return std::unexpected(std::move(opened).error());
    }
    return Lease(this->shared_from_this(), std::move(*opened), now);
  }

  void give_back(Conn conn, std::chrono::steady_clock::time_point born, bool broken) {
    if constexpr (requires(const Conn& held) { held.is_lost(); }) {
      broken = broken || conn.is_lost();
    }
    if (broken) {
      { Conn closing = std::move(conn); }
      release_slot();
      return;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(conn), born, std::chrono::steady_clock::now()});
    cv_.notify_all();
  }

  void release_slot() {
    std::lock_guard lock(mutex_);
    --open_;
    cv_.notify_all();
  }

  void warn_if_slow(std::chrono::steady_clock::time_point started) const {
    const auto took = std::chrono::steady_clock::now() - started;
    if (took > settings_.slow_acquire) {
      agent_log::warn(kPoolLogTarget, "acquiring a connection was slow",
                      {{"driver", driver_}, {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
    }
  }

  const std::string driver_;
  const PoolSettings settings_;
  const Opener opener_;
  const Tester tester_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiters_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace agent_storage::sql
