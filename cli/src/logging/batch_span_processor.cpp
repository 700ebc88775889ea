#include "agent_cli/logging/batch_span_processor.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"

namespace agent_cli::logging {

namespace asio = boost::asio;

struct BatchSpanProcessor::State {
  BatchSettings settings;
  std::shared_ptr<SpanExporter> exporter;

  std::mutex mutex;
  std::deque<FinishedSpan> queue;
  // Spans handed to the exporter whose send has not ended.
  std::size_t sending = 0;
  std::size_t dropped = 0;
  bool started = false;
};

namespace {

using State = BatchSpanProcessor::State;

// Hands out every queued span, in batches. Queued and sending spans together never exceed the
// queue size (`enqueue` drops past it), so sending all of them at once keeps memory bounded.
void send_ready(const std::shared_ptr<State>& state) {
  const std::size_t batch_size = std::max<std::size_t>(state->settings.max_export_batch_size, 1);
  for (;;) {
    std::vector<FinishedSpan> batch;
    {
      std::lock_guard lock(state->mutex);
      const std::size_t count = std::min(batch_size, state->queue.size());
      if (count == 0) return;
      batch.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
      state->sending += count;
    }
    const std::size_t count = batch.size();
    // The callback touches only the shared state, never the io_context, which may be gone by
    // the time a slow send ends.
    state->exporter->export_batch(std::move(batch), [state, count] {
      std::lock_guard lock(state->mutex);
      state->sending -= count;
    });
  }
}

agent_async::Task<void> send_rounds(std::shared_ptr<State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(state->settings.schedule_delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    send_ready(state);
  }
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(BatchSettings settings, std::shared_ptr<SpanExporter> exporter)
    : state_(std::make_shared<State>()) {
  state_->settings = settings;
  state_->exporter = std::move(exporter);
}

BatchSpanProcessor::~BatchSpanProcessor() = default;

void BatchSpanProcessor::enqueue(FinishedSpan span) {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.size() + state_->sending >= state_->settings.max_queue_size) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back(std::move(span));
}

void BatchSpanProcessor::start(const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
  }
  asio::co_spawn(executor, send_rounds(state_), agent_async::LogCompletion{"trace export"});
}

std::size_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace agent_cli::logging
