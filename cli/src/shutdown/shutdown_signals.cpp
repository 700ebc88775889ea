/*
 * Listens for SIGINT and SIGTERM through one Asio signal set held behind a pointer, so
 * ShutdownSignals can be moved while the set stays in place. install registers both signals and
 * records why either could not be added. wait_for_shutdown_signal reports the first signal that
 * arrives, and a later wait_for_force_shutdown waits on the same set for another.
 */
#include "agent_cli/shutdown/shutdown_signals.hpp"

#include <signal.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_cli::shutdown {

namespace asio = boost::asio;

struct ShutdownSignals::Listener {
  explicit Listener(const asio::any_io_executor& executor) : set(executor) {}

  asio::signal_set set;
  // Why SIGINT or SIGTERM is not caught; empty when it is.
  boost::system::error_code interrupt_error;
  boost::system::error_code terminate_error;
};

std::string_view debug_name(ShutdownSignal signal) noexcept {
  return signal == ShutdownSignal::CtrlC ? "CtrlC" : "Sigterm";
}

ShutdownSignals::ShutdownSignals(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;
ShutdownSignals& ShutdownSignals::operator=(ShutdownSignals&&) noexcept = default;
ShutdownSignals::~ShutdownSignals() = default;

agent_async::Task<ShutdownSignals> ShutdownSignals::install() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto listener = std::make_unique<Listener>(executor);
  // Failures are kept in the listener rather than returned, so install itself cannot fail and the
  // waits decide what a missing handler means.
  static_cast<void>(listener->set.add(SIGINT, listener->interrupt_error));
  static_cast<void>(listener->set.add(SIGTERM, listener->terminate_error));
  co_return ShutdownSignals(std::move(listener));
}

agent_async::Task<std::expected<ShutdownSignal, std::error_code>> ShutdownSignals::wait_for_shutdown_signal() {
  // If SIGTERM could not be added, the wait ends at once with that error; a missing SIGINT, or a
  // failed wait, is reported as CtrlC.
  if (listener_->terminate_error) co_return std::unexpected(std::error_code(listener_->terminate_error));
  if (listener_->interrupt_error) co_return ShutdownSignal::CtrlC;
  // The set delivers pending signals in ascending number, so SIGINT comes before SIGTERM.
  auto [error, number] = co_await listener_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return ShutdownSignal::CtrlC;
  co_return number == SIGTERM ? ShutdownSignal::Sigterm : ShutdownSignal::CtrlC;
}

agent_async::Task<void> ShutdownSignals::wait_for_force_shutdown() {
  // With either signal missing, this returns at once; otherwise any signal or error on the set
  // ends the wait.
  if (listener_->terminate_error || listener_->interrupt_error) co_return;
  auto [error, number] = co_await listener_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(error);
  static_cast<void>(number);
}

}  // namespace agent_cli::shutdown
