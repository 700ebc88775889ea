#pragma once

// The body of a whole answer, collected piece by piece as the thread that reads the socket reads
// it. The first `kInlineAnswerBytes` are appended where they are read. Past them, with a CPU pool,
// the pieces go to the pool, whose threads append them in order, one job at a time, so that the
// reading thread never copies a growing body when its storage moves, nor writes the body's fresh
// storage (each first write of a page is a page fault, which on some hosts costs more than the
// copy). The pieces the pool has appended come back, emptied, as storage for the next reads; while
// the pool's job appends, the reader waits for it once a few pieces are waiting, rather than read
// ahead into fresh memory (while the job is still queued behind other work it reads on). Without a
// pool every piece is appended in place.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"

namespace agent_providers::http {

class BodyCollector {
 public:
  // A collector for a body of `expected_bytes` when its length is known (its storage is reserved
  // once at that size), appending past the inline bound on `cpu` when it is not null.
  BodyCollector(std::shared_ptr<agent_async::BlockingPool> cpu, std::optional<std::size_t> expected_bytes);
  // Hands what was collected to the pool to be released there, when the pool holds any of it.
  ~BodyCollector();
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  // Storage for the next piece to be read into: a piece the pool has appended, emptied with its
  // memory kept, when there is one, so that reading reuses memory it has written before; else
  // none. Never waits.
  [[nodiscard]] std::string storage();

  // Adds the next piece of the body. Never waits.
  void append(std::string piece);

  // Whether the reader should wait for `room` before reading on: the pool is appending and the
  // pieces waiting for it are at their bound. A reader that goes on reads into fresh memory.
  [[nodiscard]] bool full();
  // Completes, on the awaiting coroutine's executor, once the pool has taken the waiting pieces
  // (at once when they are below their bound or no job runs). Only after `full` said true.
  [[nodiscard]] agent_async::Task<void> room();

  // The whole body, once every piece appended before the call is in it; the awaiting coroutine
  // resumes on its own executor. Called once, after the last `append`.
  [[nodiscard]] agent_async::Task<std::string> take();

 private:
  struct Shared;

  std::shared_ptr<agent_async::BlockingPool> cpu_;
  std::optional<std::size_t> expected_bytes_;
  // The body while it is within the inline bound, or always without a pool.
  std::string inline_body_;
  // The body once its pieces go to the pool; null before.
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent_providers::http
