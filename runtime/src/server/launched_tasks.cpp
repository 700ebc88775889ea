#include "agent_runtime/server/launched_tasks.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "agent_async/log_completion.hpp"

namespace agent_runtime::server {

namespace asio = boost::asio;

LaunchedTasks::LaunchedTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void LaunchedTasks::spawn(std::string name, agent_async::Task<void> task, Ending ending) {
  std::optional<agent_async::Gate::Holder> holder = gate_->enter();
  // The signal lives as long as the task's completion handler, so the slot bound to it never
  // outlives it; `signals_` only watches it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  if (ending == Ending::by_cancellation) signals_.push_back(signal);
  auto completion = [log = agent_async::LogCompletion{std::move(name)}, signal,
                     holder = std::make_shared<std::optional<agent_async::Gate::Holder>>(std::move(holder))](
                        std::exception_ptr error) { log(error); };
  asio::co_spawn(executor_, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(completion)));
}

std::size_t LaunchedTasks::running() const { return gate_->holders(); }

agent_async::Task<void> LaunchedTasks::stop_all() {
  for (const auto& watched : signals_) {
    if (auto signal = watched.lock()) signal->emit(asio::cancellation_type::terminal);
  }
  signals_.clear();
  co_await gate_->close();
}

}  // namespace agent_runtime::server
