#include "agent_async/one_shot.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async {

namespace asio = boost::asio;

struct OneShot::State {
  std::mutex mutex;
  bool fired = false;
  // The parked waiter's resumption: posts its handler to its own executor.
  std::optional<std::move_only_function<void()>> resume;

  struct Initiate {
    std::shared_ptr<State> state;

    template <typename Handler>
    void operator()(Handler handler) const {
      // The tracked executor keeps the waiter's io_context busy until the handler has run.
      auto home =
          asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      std::move_only_function<void()> resume = [handler = std::move(handler), home = std::move(home)]() mutable {
        asio::post(home, std::move(handler));
      };
      std::unique_lock lock(state->mutex);
      if (!state->fired) {
        state->resume.emplace(std::move(resume));
        return;
      }
      lock.unlock();
      resume();
    }
  };
};

OneShot::OneShot() : state_(std::make_shared<State>()) {}

OneShot::~OneShot() = default;

void OneShot::fire() {
  // A copy of the state, because the waiter may destroy this object once resumed.
  const std::shared_ptr<State> state = state_;
  std::optional<std::move_only_function<void()>> resume;
  {
    std::lock_guard lock(state->mutex);
    if (state->fired) {
      return;
    }
    state->fired = true;
    resume.swap(state->resume);
  }
  if (resume) {
    (*resume)();
  }
}

Task<void> OneShot::wait() {
  // The initiation is a named local: a braced temporary inside the co_await operand is
  // destroyed twice by GCC 12.
  State::Initiate initiate{state_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace agent_async
