#include "agent_async/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "doorbell.hpp"

namespace agent_async {

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor)
    : bell_(std::make_unique<detail::Doorbell>(executor)) {}

WakeSignal::~WakeSignal() = default;

Task<bool> WakeSignal::wait() { return detail::sleep_on(*bell_); }

void WakeSignal::ring() noexcept { bell_->ring_here(); }

}  // namespace agent_async
