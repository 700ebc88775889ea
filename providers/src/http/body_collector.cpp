#include "http/body_collector.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_async/one_shot.hpp"
#include "agent_providers/http/client_context.hpp"

namespace agent_providers::http {

// What the reading thread and the pool's append jobs share. One job runs at a time (`draining`);
// it alone writes `body` until it clears `draining` under the lock, after which `take` may read it.
struct BodyCollector::Shared {
  std::mutex mutex;
  // The most pieces waiting while a job appends: the reader waits for room beyond them. While
  // the job is only queued (the pool busy elsewhere) the reader does not wait.
  static constexpr std::size_t kPendingPieces = 8;
  // The most appended pieces kept for reuse: as many as can wait, and those being read.
  static constexpr std::size_t kSparePieces = 2 * kPendingPieces;

  // Guarded by `mutex`: pieces not yet appended, appended pieces kept for reuse, whether a job is
  // handed over and whether it is running, whether the last piece has come, and the reader's
  // wait for room when it waits.
  std::vector<std::string> pending;
  std::vector<std::string> spare;
  bool draining = false;
  bool running = false;
  bool finished = false;
  std::shared_ptr<agent_async::OneShot<>> room;
  // Fired by the job that appends the last pieces, once `finished` is set.
  agent_async::OneShot<> drained;
  std::string body;
  std::optional<std::size_t> expected_bytes;

  // Keeps `piece` for reuse, emptied, when fewer than kSparePieces are kept; else leaves it.
  // Under `mutex`.
  bool keep(std::string& piece) {
    if (spare.size() == kSparePieces) return false;
    piece.clear();
    spare.push_back(std::move(piece));
    return true;
  }

  // Appends every pending piece, then those that came meanwhile, until none is left; the pieces
  // go back for reuse, emptied, or are released here, outside the lock.
  static void drain(const std::shared_ptr<Shared>& shared) {
    std::vector<std::string> batch;
    bool more = true;
    bool last = false;
    while (more) {
      std::vector<std::string> released;
      std::shared_ptr<agent_async::OneShot<>> room;
      {
        std::lock_guard lock(shared->mutex);
        for (std::string& piece : batch) {
          if (!shared->keep(piece)) released.push_back(std::move(piece));
        }
        batch.clear();
        batch.swap(shared->pending);
        more = !batch.empty();
        shared->running = more;
        shared->draining = more;
        last = !more && shared->finished;
        room = std::move(shared->room);
      }
      if (room) room->fire();
      if (shared->expected_bytes && shared->body.capacity() < *shared->expected_bytes) {
        shared->body.reserve(*shared->expected_bytes);
      }
      for (const std::string& piece : batch) shared->body.append(piece);
    }
    if (last) shared->drained.fire();
  }
};

BodyCollector::BodyCollector(std::shared_ptr<agent_async::BlockingPool> cpu, std::optional<std::size_t> expected_bytes)
    : cpu_(std::move(cpu)), expected_bytes_(expected_bytes) {
  if (expected_bytes_ && (!cpu_ || *expected_bytes_ <= kInlineAnswerBytes)) inline_body_.reserve(*expected_bytes_);
}

BodyCollector::~BodyCollector() {
  if (shared_) cpu_->post([released = std::move(shared_)] {});
}

std::string BodyCollector::storage() {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  if (shared_->spare.empty()) return {};
  std::string piece = std::move(shared_->spare.back());
  shared_->spare.pop_back();
  return piece;
}

bool BodyCollector::full() {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->running && shared_->pending.size() >= Shared::kPendingPieces;
}

agent_async::Task<void> BodyCollector::room() {
  std::shared_ptr<agent_async::OneShot<>> room;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->running || shared_->pending.size() < Shared::kPendingPieces) co_return;
    room = std::make_shared<agent_async::OneShot<>>();
    shared_->room = room;
  }
  static_cast<void>(co_await room->wait());
}

void BodyCollector::append(std::string piece) {
  if (piece.empty()) return;
  if (!shared_) {
    if (!cpu_ || inline_body_.size() + piece.size() <= kInlineAnswerBytes) {
      inline_body_.append(piece);
      return;
    }
    shared_ = std::make_shared<Shared>();
    shared_->expected_bytes = expected_bytes_;
    shared_->pending.push_back(std::move(inline_body_));
  }
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    // A short piece joins the last one waiting when it fits there, so that pieces waiting for a
    // busy pool hold about what they carry.
    std::vector<std::string>& pending = shared_->pending;
    if (!pending.empty() && pending.back().capacity() - pending.back().size() >= piece.size()) {
      pending.back().append(piece);
      shared_->keep(piece);
    } else {
      pending.push_back(std::move(piece));
    }
    start = !shared_->draining;
    shared_->draining = true;
  }
  if (start) cpu_->post([shared = shared_] { Shared::drain(shared); });
}

agent_async::Task<std::string> BodyCollector::take() {
  if (!shared_) co_return std::move(inline_body_);
  bool wait = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->finished = true;
    wait = shared_->draining;
  }
  if (wait) static_cast<void>(co_await shared_->drained.wait());
  // The pieces kept for reuse are released with the rest, on the pool.
  co_return std::move(shared_->body);
}

}  // namespace agent_providers::http
