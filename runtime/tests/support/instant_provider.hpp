#pragma once

// An in-process provider for tests and benchmarks of model calls: `complete` answers a fixed
// response at once (no network, no wait) and `stream` yields a fixed list of events, so that what
// is measured or checked is the runtime's own work around the provider. It counts its calls and
// keeps the last options it was given (and the last context of `complete`). Free of the test
// framework.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_proto/types/model_def.hpp"
#include "agent_providers/provider.hpp"

namespace agent_runtime::test_support {

// Yields `events` in order, then nothing; while `held` is set (when given) it waits before the
// first event, looking again every millisecond.
class ListedStreamReceiver final : public agent_providers::StreamReceiver {
 public:
  ListedStreamReceiver(std::vector<agent_proto::StreamEvent> events, std::shared_ptr<std::atomic<bool>> held)
      : events_(std::move(events)), held_(std::move(held)) {}

  agent_async::Task<std::optional<agent_proto::StreamEvent>> next() override {
    while (next_ == 0 && held_ && held_->load()) {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (next_ >= events_.size()) co_return std::nullopt;
    co_return events_[next_++];
  }
  void abort() override { next_ = events_.size(); }
  agent_async::Task<agent_providers::ProviderResult<agent_proto::CompletionResponse>> result() override {
    co_return agent_proto::CompletionResponse{};
  }

 private:
  std::vector<agent_proto::StreamEvent> events_;
  std::shared_ptr<std::atomic<bool>> held_;
  std::size_t next_ = 0;
};

// The definition of model `id` served by provider `provider`, priced per million tokens.
inline agent_proto::ModelDef priced_model(std::string id, std::string provider, double cost_per_1m_input = 0.0,
                                          double cost_per_1m_output = 0.0) {
  agent_proto::ModelDef model;
  model.id = id;
  model.name = std::move(id);
  model.provider = std::move(provider);
  model.cost_per_1m_input = cost_per_1m_input;
  model.cost_per_1m_output = cost_per_1m_output;
  return model;
}

class InstantProvider final : public agent_providers::Provider {
 public:
  // Answers `answer` to every `complete` and streams `events` for every `stream`.
  InstantProvider(std::string name, agent_proto::CompletionResponse answer,
                  std::vector<agent_proto::StreamEvent> events = {})
      : name_(std::move(name)), answer_(std::move(answer)), events_(std::move(events)) {}

  std::string name() const override { return name_; }

  agent_async::Task<agent_providers::ProviderResult<agent_proto::CompletionResponse>> complete(
      std::string model, agent_proto::Context context, agent_providers::CompletionOptions options) const override {
    static_cast<void>(model);
    calls_.fetch_add(1, std::memory_order_relaxed);
    // Held calls look again every millisecond until enough have arrived.
    while (calls_.load(std::memory_order_relaxed) < hold_until_) {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (keep_) {
      std::lock_guard lock(mutex_);
      last_context_ = std::move(context);
      last_options_ = std::move(options);
    }
    co_return answer_;
  }

  agent_async::Task<agent_providers::ProviderResult<std::unique_ptr<agent_providers::StreamReceiver>>> stream(
      std::string model, agent_proto::Context context, agent_providers::CompletionOptions options) const override {
    static_cast<void>(model);
    static_cast<void>(context);
    calls_.fetch_add(1, std::memory_order_relaxed);
    if (keep_) {
      std::lock_guard lock(mutex_);
      last_options_ = std::move(options);
    }
    std::unique_ptr<agent_providers::StreamReceiver> receiver = std::make_unique<ListedStreamReceiver>(events_, stream_held_);
    co_return receiver;
  }

  bool supports_model(std::string_view) const override { return true; }
  std::vector<std::string> list_models() const override { return {}; }

  // The calls of `complete` and `stream` so far.
  std::size_t calls() const { return calls_.load(std::memory_order_relaxed); }
  // Makes every `complete` wait until `calls` calls have arrived, so that that many calls are
  // inside the provider at once. Only before the first call.
  void hold_until(std::size_t calls) { hold_until_ = calls; }
  // Makes every stream wait before its first event until `release_streams`.
  void hold_streams() { stream_held_->store(true); }
  void release_streams() { stream_held_->store(false); }
  // Stops keeping the last context and options (a benchmark measures no copies of its own).
  void stop_keeping() { keep_ = false; }
  std::optional<agent_proto::Context> last_context() const {
    std::lock_guard lock(mutex_);
    return last_context_;
  }
  std::optional<agent_providers::CompletionOptions> last_options() const {
    std::lock_guard lock(mutex_);
    return last_options_;
  }

 private:
  std::string name_;
  agent_proto::CompletionResponse answer_;
  std::vector<agent_proto::StreamEvent> events_;
  bool keep_ = true;
  std::size_t hold_until_ = 0;
  std::shared_ptr<std::atomic<bool>> stream_held_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::mutex mutex_;
  mutable std::optional<agent_proto::Context> last_context_;
  mutable std::optional<agent_providers::CompletionOptions> last_options_;
};

}  // namespace agent_runtime::test_support
