// Delivery of accepted events to the subscribers they reach (outbound_bus.hpp): one task per
// subscriber, retries on the bus's clock, and the delivered and dropped records.

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/subscriber_reach.hpp"

namespace agent_runtime::outbound_bus {

namespace asio = boost::asio;
using agent_proto::EventEnvelope;
using agent_proto::FrameworkError;
using agent_proto::Json;

// The request a subscriber is called with.
constexpr std::string_view kSubscriberInvokeMethod = "event_subscriber.invoke";

// What the delivery tasks of one event share: the envelope and its JSON form, made once.
struct OutboundBus::Delivery {
  // The event shared by every delivery task.
  PublishedEvent envelope;
  // The event encoded as JSON once, reused as the "event" parameter of every request.
  Json event;
};

// Picks the wait before the next attempt from the configured list, using the fallback wait when
// the list is empty.
std::uint64_t OutboundBus::retry_wait_ms(std::uint32_t retry) const noexcept {
  const std::vector<std::uint64_t>& waits = config_.delivery_backoff_ms;
  if (waits.empty()) return config_.fallback_retry_backoff_ms;
  // Retry 1 takes the first wait, and retry 0 counts as 1. Retries past the end of the list reuse
  // its last entry; for example, with waits {100,500}, retry 3 waits 500.
  const std::size_t index = std::min<std::size_t>(std::max<std::uint32_t>(retry, 1) - 1, waits.size() - 1);
  return waits[index];
}

HandleFilter OutboundBus::delivery_filter(std::string_view tenant_id) const {
  // When not multi-tenant, a default-constructed filter is returned.
  if (!multi_tenant_) return {};
  std::shared_ptr<const server::RuntimeServer> runtime = live_runtime();
  // Without a live runtime, the filter rejects every handle, so the event is dropped with
  // NoSubscriber.
  if (!runtime) return [](std::string_view) { return false; };
  return server::subscriber_reach(runtime, tenant_id);
}

agent_async::Task<void> OutboundBus::deliver(std::shared_ptr<const OutboundBus> bus, PublishedEvent event) {
  const HandleFilter keep = bus->delivery_filter(event->tenant_id);
  std::vector<RegisteredSubscriber> subscribers = bus->matching_subscribers(event->name, keep);
  // The NoSubscriber record names the event only, with no subscriber.
  if (subscribers.empty()) {
    bus->bump_dropped(event->name, DropReason::NoSubscriber);
    Json dropped = Json::object();
    dropped["event_id"] = event->id;
    dropped["name"] = event->name;
    dropped["reason"] = std::string(to_text(DropReason::NoSubscriber));
    bus->emit_telemetry("event_dropped", std::move(dropped));
    co_return;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->event = agent_proto::encoding::to_json(*event);
  delivery->envelope = std::move(event);
  // Each task holds the Delivery through a const shared pointer, so it lives until the last task
  // ends.
  std::shared_ptr<const Delivery> shared = std::move(delivery);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::any_io_executor io = agent_async::io_executor_of(executor);
  for (RegisteredSubscriber& subscriber : subscribers) {
    // Each subscriber gets its own strand on the I/O executor, so deliveries proceed
    // independently, and deliver does not wait for them.
    asio::co_spawn(asio::make_strand(io), deliver_one(bus, shared, std::move(subscriber)),
                   agent_async::LogCompletion{"event delivery"});
  }
}

// Spawns deliver detached on a new strand and returns at once, so the caller waits for neither
// subscriber matching nor delivery.
agent_async::Task<void> OutboundBus::start_delivery(std::shared_ptr<const OutboundBus> bus, PublishedEvent event) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(asio::make_strand(agent_async::io_executor_of(executor)), deliver(std::move(bus), std::move(event)),
                 agent_async::LogCompletion{"event delivery"});
}

agent_async::Task<void> OutboundBus::deliver_one(std::shared_ptr<const OutboundBus> bus,
                                                 std::shared_ptr<const Delivery> delivery,
                                                 RegisteredSubscriber subscriber) {
  const EventEnvelope& event = *delivery->envelope;
  bus->bump_in_flight_inc(event.name);
  // A configured value of 0 still gives one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(bus->config_.delivery_max_attempts, 1);
  std::optional<FrameworkError> last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // The parameters, handle and method are rebuilt on each attempt because request takes them by
    // move.
    Json params = Json::object();
    params["subscriber_name"] = subscriber.subscriber_name;
    params["event"] = delivery->event;
    std::string handle = subscriber.extension_id;
    std::string method(kSubscriberInvokeMethod);
    auto reply = co_await bus->router_.request(std::move(handle), std::move(method), std::move(params));
    if (reply) {
      // The gauge is lowered before the outcome is reported, so whoever sees the outcome sees the
      // delivery no longer in flight.
      bus->bump_in_flight_dec(event.name);
      bus->bump_delivered(event.name, subscriber.subscriber_name);
      Json delivered = Json::object();
      delivered["event_id"] = event.id;
      delivered["name"] = event.name;
      delivered["subscriber"] = subscriber.subscriber_name;
      delivered["attempt"] = attempt;
      bus->emit_telemetry("event_delivered", std::move(delivered));
      co_return;
    }
    agent_log::warn(kOutboundBusLogTarget, "event delivery attempt failed",
                    {{"event_id", event.id},
                     {"event_name", event.name},
                     {"subscriber", subscriber.subscriber_name},
                     {"attempt", attempt - 1},
                     {"error", reply.error().text()}});
    last_error = std::move(reply).error();
    // There is no wait after the last attempt.
    if (attempt == attempts) break;
    const std::uint64_t wait_ms = bus->retry_wait_ms(attempt);
    // A zero wait retries at once without touching the clock.
    if (wait_ms == 0) continue;
    // The deadline is taken from the bus clock's wall time, and later_by keeps it from
    // overflowing.
    const agent_proto::time::Timestamp until = later_by(bus->clock_->wall_now(), agent_async::timer_ms(wait_ms));
    const bool waited = co_await bus->clock_->wait_until(until);
    if (!waited) {
      // Cancelled with the io_context: nothing is reported for a delivery cut short.
      bus->bump_in_flight_dec(event.name);
      co_return;
    }
  }
  // This point is reached only after every attempt has failed.
  bus->bump_in_flight_dec(event.name);
  bus->bump_dropped(event.name, DropReason::RetryExhausted);
  Json dropped = Json::object();
  dropped["event_id"] = event.id;
  dropped["name"] = event.name;
  dropped["subscriber"] = subscriber.subscriber_name;
  dropped["reason"] = std::string(to_text(DropReason::RetryExhausted));
  dropped["last_error"] = last_error ? last_error->message : std::string();
  bus->emit_telemetry("event_dropped", std::move(dropped));
}

}  // namespace agent_runtime::outbound_bus
