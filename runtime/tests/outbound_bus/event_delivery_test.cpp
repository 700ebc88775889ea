// Delivery of outbound events to extensions connected over the Unix socket: a runtime started on
// a clock moved by hand, subscribers played by scripted stand-ins that answer, fail, stall or
// disconnect, and the records each delivery leaves (telemetry, counters, the in-flight gauge, the
// warnings of failed attempts).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "support/clocked_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_extension.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::outbound_bus::delivery_test {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::RequestMsg;
using test_support::ClockedRuntime;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using namespace std::chrono_literals;

// The hand-moved clock starts at this instant. Time moves only when a test advances it, so no
// retry fires until a test does so.
const agent_proto::time::Timestamp kStart = agent_proto::test_support::at("2030-01-02T03:04:05Z");

// Capabilities declaring `subscribers`, each a {"name", "pattern"} pair.
Json declaring(const std::vector<std::pair<std::string, std::string>>& subscribers) {
  // Each pair becomes an object with name and pattern under event_subscribers; an empty list gives
  // an empty array.
  Json declared = Json::array();
  for (const auto& [name, pattern] : subscribers) declared.push_back(Json{{"name", name}, {"pattern", pattern}});
  return Json{{"event_subscribers", declared}};
}

// A refusal as a stand-in sends it.
ScriptedReply refusal(const std::string& message) {
  // The reply says retryable false, yet the tests below show the bus still retries such failures
  // until its attempt limit.
  return ScriptedReply::error(Json{{"code", "INTERNAL_ERROR"}, {"message", message}, {"retryable", false}});
}

// A script that answers attempt n of each event with `reply(n)`, counting from 1.
class PerEventScript {
 public:
  // Attempts are counted separately for each event id, so every new event starts again at 1.
  explicit PerEventScript(std::function<ScriptedReply(int attempt)> reply) : reply_(std::move(reply)) {}
  test_support::ReplyScript script() {
    // The lambda captures this, so the PerEventScript must outlive every ScriptedStandIn using its
    // script. Tests declare it first so that it is destroyed last.
    return [this](const RequestMsg& request) {
      // The lock guards attempts_ against concurrent calls of the script.
      std::lock_guard lock(mutex_);
      // Incrementing a missing map entry starts it from 0, so an event's first attempt is 1; at()
      // throws if the request has no event.id.
      const int attempt = ++attempts_[request.params.at("event").at("id").get<std::string>()];
      return reply_(attempt);
    };
  }

 private:
  std::function<ScriptedReply(int)> reply_;
  std::mutex mutex_;
  std::map<std::string, int> attempts_;
};

ScriptedReply answering(int) { return ScriptedReply::result(Json{{"ok", true}}); }
// The reply text carries the attempt number, so last_error names the attempt that ended delivery,
// for example "refused 3" after three attempts.
ScriptedReply failing(int attempt) { return refusal("refused " + std::to_string(attempt)); }

// Publishes `name` on `bus` and starts its delivery; the accepted envelope.
agent_async::Task<PublishedEvent> publish_and_deliver(std::shared_ptr<const OutboundBus> bus, std::string name) {
  // Publishes with an empty tenant, nullopt and a default scope, then awaits deliver.
  Json payload = Json{{"total", 3}};
  std::string tenant;
  agent_proto::EventScope scope;
  auto published = co_await bus->publish(std::move(name), std::move(payload), std::move(tenant), std::nullopt,
                                         std::move(scope));
  // Both an unsuccessful publish result and an empty envelope end here with nullptr, and nothing
  // is delivered.
  if (!published || !*published) co_return nullptr;
  // Awaiting deliver does not wait for every subscriber: in the first test a retry is still
  // pending after publish returns.
  co_await OutboundBus::deliver(bus, *published);
  co_return *published;
}

class EventDeliveryTest : public testing::Test {
 protected:
  // Starts the runtime with the [event_bus] settings `configure` leaves and a router time limit
  // of 100 ms.
  void start(const std::function<void(config::EventBusConfig&)>& configure = {}) {
    runtime_.emplace(kStart, [&configure](config::RuntimeConfig& config) {
      // This limit appears as "timed out after 100ms" in the Stall case's last_error.
      config.timeouts.router_request_ms = 100;
      if (configure) configure(config.event_bus);
    });
    ASSERT_TRUE(runtime_->start());
    // The subscription is made before any publish, so next() can see every delivery event of the
    // test.
    telemetry_.emplace(runtime_->telemetry().subscribe());
  }
  ClockedRuntime& runtime() { return *runtime_; }

  PublishedEvent publish(std::string name) {
    // run drives the coroutine to its end. A null event fails the test but is still returned, so
    // callers can also ASSERT on it.
    auto event = runtime_->run(publish_and_deliver(runtime_->server().outbound_bus(), std::move(name)));
    EXPECT_TRUE(event && *event);
    return event.value_or(nullptr);
  }
  // The next `count` outbound-bus telemetry events of `type`.
  std::vector<Json> next(std::string type, std::size_t count = 1) {
    // Only the data object of each telemetry event is kept, and callers compare it exactly.
    std::vector<Json> data;
    for (auto& event : runtime_->telemetry_events(*telemetry_, std::move(type), count)) data.push_back(event.data);
    return data;
  }
  std::int64_t in_flight(std::string_view name) {
    // The in-flight gauge is labelled by event name only, so it counts deliveries of that name
    // still running.
    return runtime_->metrics().inner().outbound_events_in_flight->with_label_values({name}).value();
  }
  std::uint64_t delivered(std::string_view name, std::string_view subscriber) {
    // The delivered counter is labelled by event name and subscriber name.
    return runtime_->metrics().inner().outbound_events_delivered->with_label_values({name, subscriber}).value();
  }
  std::uint64_t dropped(std::string_view name, DropReason reason) {
    // to_text turns the reason into the label value of the dropped counter.
    return runtime_->metrics().inner().outbound_events_dropped->with_label_values({name, to_text(reason)}).value();
  }

  std::optional<ClockedRuntime> runtime_;
  std::optional<agent_async::BroadcastReceiver<observability::TimestampedEvent>> telemetry_;
};

void expect_exact(const Json& actual, const Json& expected) {
  // On a mismatch both sides are dumped, so the failure shows the full objects.
  EXPECT_TRUE(agent_proto::json::exact_equal(actual, expected)) << actual.dump() << "\nexpected " << expected.dump();
}

// A subscriber that fails every time delays nobody: the other is served at once while the first
// waits for its retries on the clock and is dropped when its attempts run out.
TEST_F(EventDeliveryTest, AFailingSubscriberBesideAnAnsweringOne) {
  // audit matches orders.* and billing matches orders.created exactly, so both subscribers receive
  // the event.
  start();
  PerEventScript fails(failing);
  PerEventScript answers(answering);
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"audit", "orders.*"}}), fails.script());
  ScriptedStandIn b(runtime().socket_path(), "ext-b", declaring({{"billing", "orders.created"}}), answers.script());
  const PublishedEvent event = publish("orders.created");
  ASSERT_NE(event, nullptr);

  // billing is served on attempt 1 while audit's retry is still waiting on the clock, which has
  // not moved yet.
  expect_exact(next("event_delivered")[0],
               Json{{"attempt", 1}, {"event_id", event->id}, {"name", "orders.created"}, {"subscriber", "billing"}});
  ASSERT_EQ(b.requests().size(), 1U);
  const RequestMsg request = b.requests()[0];
  EXPECT_EQ(request.method, "event_subscriber.invoke");
  // The params carry the whole encoded event plus the subscriber name, the only field that tells
  // one extension's subscribers apart.
  expect_exact(request.params, Json{{"event", agent_proto::encoding::to_json(*event)}, {"subscriber_name", "billing"}});
  EXPECT_EQ(delivered("orders.created", "billing"), 1U);

  // This waits until one task sleeps on the clock, namely audit's delivery after its first
  // refusal.
  ASSERT_TRUE(runtime().sleeping(1));
  EXPECT_EQ(a.requests().size(), 1U);
  EXPECT_EQ(in_flight("orders.created"), 1) << "the failing subscriber's delivery goes on";
  // The default waits are 100 ms and then 500 ms, and after the third refusal the delivery is
  // dropped; these advances follow that schedule.
  runtime().clock().advance(100ms);
  ASSERT_TRUE(a.wait_for_requests(2));
  ASSERT_TRUE(runtime().sleeping(1));
  runtime().clock().advance(500ms);
  expect_exact(next("event_dropped")[0], Json{{"event_id", event->id},
                                              {"last_error", "refused 3"},
                                              {"name", "orders.created"},
                                              {"reason", "retry_exhausted"},
                                              {"subscriber", "audit"}});
  // Exactly three requests: no attempt follows the drop.
  EXPECT_EQ(a.requests().size(), 3U);
  EXPECT_EQ(dropped("orders.created", DropReason::RetryExhausted), 1U);
  EXPECT_EQ(in_flight("orders.created"), 0);
  EXPECT_EQ(b.requests().size(), 1U);
}

TEST_F(EventDeliveryTest, ASubscriberThatFailsOnceIsDeliveredOnItsSecondAttempt) {
  start();
  agent_proto::test_support::LogCapture logs;
  PerEventScript once([](int attempt) { return attempt == 1 ? refusal("busy") : answering(attempt); });
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"audit", "orders.*"}}), once.script());
  const PublishedEvent event = publish("orders.created");
  // The refusal of attempt 1 puts the delivery to sleep for the first 100 ms wait.
  ASSERT_TRUE(runtime().sleeping(1));
  runtime().clock().advance(100ms);
  expect_exact(next("event_delivered")[0],
               Json{{"attempt", 2}, {"event_id", event->id}, {"name", "orders.created"}, {"subscriber", "audit"}});
  EXPECT_EQ(delivered("orders.created", "audit"), 1U);
  EXPECT_EQ(in_flight("orders.created"), 0);
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.level == agent_log::Level::warn && line.text.starts_with("event delivery attempt failed")) {
      EXPECT_EQ(line.target, "agent_runtime::outbound_bus");
      warnings.push_back(line.text);
    }
  }
  // The warning counts attempts from 0 (attempt=0 for the first refusal), while the telemetry
  // above counts from 1 (attempt 2 for the success).
  EXPECT_EQ(warnings, std::vector<std::string>{"event delivery attempt failed event_id=" + event->id +
                                               " event_name=orders.created subscriber=audit attempt=0 error=[InternalError] busy"});
}

// Five attempts with the waits [100, 500, 2000]: 100, 500, 2000 and 2000 ms pass between them on
// the clock, and no attempt comes a moment earlier.
TEST_F(EventDeliveryTest, RetriesWaitTheBackoffOnTheServersClock) {
  // Five attempts need four waits, but the list has three values, so its last value, 2000, is used
  // again for the fourth wait.
  start([](config::EventBusConfig& config) {
    config.delivery_max_attempts = 5;
    config.delivery_backoff_ms = {100, 500, 2000};
  });
  PerEventScript fails(failing);
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"audit", "**"}}), fails.script());
  const PublishedEvent event = publish("orders.created");
  std::size_t sent = 1;
  // For each wait, the clock moves to 1 ms short and the test checks that the retry is still
  // waiting with no new request; the final 1 ms then releases exactly one more request.
  for (const auto wait : {100ms, 500ms, 2000ms, 2000ms}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(a.wait_for_requests(sent));
    ASSERT_TRUE(runtime().sleeping(1));
    runtime().clock().advance(wait - 1ms);
    EXPECT_EQ(runtime().clock().waiting(), 1U);
    EXPECT_EQ(a.requests().size(), sent);
    runtime().clock().advance(1ms);
    ++sent;
  }
  EXPECT_EQ(next("event_dropped")[0].at("last_error"), "refused 5");
  EXPECT_EQ(a.requests().size(), 5U);
  // After the drop no timer is left waiting on the clock.
  EXPECT_EQ(runtime().clock().waiting(), 0U);
}

TEST_F(EventDeliveryTest, ZeroAttemptsMeansOneAttemptAndNoWait) {
  // A limit of 0 acts as 1: one request, a drop with "refused 1", and no timer ever set.
  start([](config::EventBusConfig& config) { config.delivery_max_attempts = 0; });
  PerEventScript fails(failing);
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"audit", "**"}}), fails.script());
  publish("orders.created");
  EXPECT_EQ(next("event_dropped")[0].at("last_error"), "refused 1");
  EXPECT_EQ(a.requests().size(), 1U);
  EXPECT_EQ(runtime().clock().waiting(), 0U);
}

// A subscriber that never answers, or that goes away, fails every attempt through the router
// and ends as "retry_exhausted" with the router's message.
TEST_F(EventDeliveryTest, AStallAndADisconnectEndAsRetryExhausted) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::size_t requests;
    std::string last_error_end;
  };
  const std::vector<Case> cases = {
      {"Stall", ScriptedReply::silence(), 2, "' timed out after 100ms"},
      {"Disconnect", ScriptedReply::disconnect(), 1, "' is not connected"},
  };
  // With an empty backoff list and a fallback of 0 ms, the second attempt needs no clock advance,
  // so each case runs without moving time.
  start([](config::EventBusConfig& config) {
    config.delivery_max_attempts = 2;
    config.delivery_backoff_ms = {};
    config.fallback_retry_backoff_ms = 0;
  });
  // Each case connects a new extension id and publishes its own event name, so its telemetry,
  // gauge and requests do not mix with the other case's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStandIn a(runtime().socket_path(), "ext-" + c.name, declaring({{"audit", "**"}}),
                      [&c](const RequestMsg&) { return c.reply; });
    const PublishedEvent event = publish("orders." + c.name);
    const Json dropped_event = next("event_dropped")[0];
    EXPECT_EQ(dropped_event.at("reason"), "retry_exhausted");
    const std::string last_error = dropped_event.at("last_error").get<std::string>();
    EXPECT_TRUE(last_error.ends_with(c.last_error_end)) << last_error;
    EXPECT_TRUE(last_error.starts_with(c.name == "Stall" ? "Request to '" : "Extension '")) << last_error;
    // The stalled extension receives both attempts. The disconnected one receives only the first,
    // and the second attempt fails in the router with "is not connected".
    EXPECT_EQ(a.requests().size(), c.requests);
    EXPECT_EQ(in_flight("orders." + c.name), 0);
  }
}

// users.created matches no pattern, so one event_dropped is emitted with reason no_subscriber and
// no subscriber field.
TEST_F(EventDeliveryTest, AnEventWithoutSubscribersIsDroppedOnce) {
  start();
  PerEventScript answers(answering);
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"audit", "orders.*"}}), answers.script());
  const PublishedEvent event = publish("users.created");
  expect_exact(next("event_dropped")[0],
               Json{{"event_id", event->id}, {"name", "users.created"}, {"reason", "no_subscriber"}});
  EXPECT_EQ(dropped("users.created", DropReason::NoSubscriber), 1U);
  // No in-flight series is ever created for an event that had nobody to deliver to.
  EXPECT_EQ(runtime().metrics().inner().outbound_events_in_flight->series_count(), 0U);
  EXPECT_TRUE(a.requests().empty());
}

// s1 (orders.*) and s2 (**) both match, so one extension receives two requests that differ only in
// subscriber_name.
TEST_F(EventDeliveryTest, TwoSubscribersOfOneExtensionAreCalledEachByName) {
  start();
  PerEventScript answers(answering);
  ScriptedStandIn a(runtime().socket_path(), "ext-a", declaring({{"s1", "orders.*"}, {"s2", "**"}}),
                    answers.script());
  publish("orders.created");
  const auto delivered_events = next("event_delivered", 2);
  ASSERT_EQ(delivered_events.size(), 2U);
  std::vector<std::string> called;
  for (const auto& request : a.requests()) called.push_back(request.params.at("subscriber_name").get<std::string>());
  // The two deliveries arrive in no fixed order, hence the sort before comparing.
  std::sort(called.begin(), called.end());
  EXPECT_EQ(called, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(in_flight("orders.created"), 0);
}

}  // namespace
}  // namespace agent_runtime::outbound_bus::delivery_test
