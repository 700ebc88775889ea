/*
 * Tests TelemetryBus, a copyable handle onto two stores: a ring of recent timestamped events and a
 * broadcast channel to subscribers, each sized on its own. emit and emit_simple stamp an event,
 * keep it in the ring (dropping the oldest when full) and broadcast it. recent() returns the ring
 * oldest first. A subscriber's try_recv gives records in order, or reports empty, lagged with a
 * skipped count, or closed once every copy of the bus is gone. new_with_capacities fails with
 * InternalError when either store cannot be reserved, and the last tests emit concurrently through
 * copies from coroutines and threads.
 */
#include "agent_runtime/observability/telemetry_bus.hpp"

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::observability {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_async::BroadcastRecvError;
using agent_async::BroadcastRecvErrorCode;
using agent_async::Task;
using agent_proto::EventCategory;
using agent_proto::EventMsg;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::time::Timestamp;

// A failed construction is recorded by EXPECT_TRUE rather than ASSERT, because this helper must
// return a value.
TelemetryBus make_bus(std::size_t ring_size, std::size_t broadcast_capacity) {
  auto bus = TelemetryBus::new_with_capacities(ring_size, broadcast_capacity);
  EXPECT_TRUE(bus.has_value());
  return std::move(bus).value();
}

// The data repeats the name, so two events built from the same name compare equal; the check on
// stored events relies on this.
EventMsg named(std::string_view name) { return EventMsg{EventCategory::dag, std::string(name), Json{{"n", name}}}; }

std::vector<std::string> names_in(const std::vector<TimestampedEvent>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.event.event_type);
  return out;
}

// Emits one event named `name` and gives the clock readings taken just before and after.
struct Bounds {
  Timestamp before;
  Timestamp after;
};
// The two readings bracket the emit, so the event's stamp must lie between them.
Bounds emit_timed(const TelemetryBus& bus, std::string_view name) {
  const Timestamp before = agent_proto::time::now();
  bus.emit(named(name));
  return {before, agent_proto::time::now()};
}

TEST(TelemetryBusTest, RingOfThreeAfterFourEventsHoldsTheLastThreeWithTheirOwnTimestamps) {
  const TelemetryBus bus = make_bus(3, 16);
  std::vector<Bounds> bounds;
  for (std::string_view name : {"A", "B", "C", "D"}) {
    bounds.push_back(emit_timed(bus, name));
  }
  // With room for three, A is dropped. Ring entry i is therefore the (i+1)th emit, which is why it
  // is checked against bounds[i + 1].
  const auto ring = bus.recent();
  ASSERT_EQ(names_in(ring), (std::vector<std::string>{"B", "C", "D"}));
  for (std::size_t i = 0; i < ring.size(); ++i) {
    SCOPED_TRACE(ring[i].event.event_type);
    EXPECT_EQ(ring[i].event, named(ring[i].event.event_type));
    EXPECT_GE(ring[i].timestamp, bounds[i + 1].before);
    EXPECT_LE(ring[i].timestamp, bounds[i + 1].after);
  }
}

TEST(TelemetryBusTest, RingKeepsTheMostRecentEventsUpToItsSize) {
  struct Case {
    std::string_view name;
    std::size_t ring_size;
    std::vector<std::string> emitted;
    std::vector<std::string> kept;
  };
  // A size of zero acts as a ring of one yet capacity() still reports 0. Seven events in a ring of
  // two wrap several times and leave f and g.
  const std::vector<Case> cases = {
      {"SizeZeroKeepsTheLatestEvent", 0, {"a", "b", "c"}, {"c"}},
      {"SizeOneKeepsTheLatestEvent", 1, {"a", "b"}, {"b"}},
      {"NotYetFullKeepsEverything", 5, {"a", "b", "c"}, {"a", "b", "c"}},
      {"ExactlyFullKeepsEverything", 3, {"a", "b", "c"}, {"a", "b", "c"}},
      {"WrappedSeveralTimesKeepsTheLast", 2, {"a", "b", "c", "d", "e", "f", "g"}, {"f", "g"}},
      {"NothingEmittedIsEmpty", 4, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TelemetryBus bus = make_bus(c.ring_size, 8);
    for (const auto& name : c.emitted) {
      bus.emit(named(name));
    }
    EXPECT_EQ(names_in(bus.recent()), c.kept);
    EXPECT_EQ(bus.capacity(), c.ring_size);
  }
}

TEST(TelemetryBusTest, EmitWithoutSubscriberRecordsTheEvent) {
  const TelemetryBus bus = make_bus(4, 4);
  bus.emit(named("alone"));
  EXPECT_EQ(names_in(bus.recent()), (std::vector<std::string>{"alone"}));
}

TEST(TelemetryBusTest, EmitSimpleRecordsItsThreeValuesWithAnOwnedEventType) {
  const TelemetryBus bus = make_bus(4, 4);
  std::string event_type = "registered";
  const Json data = {{"extension", "ext-1"}, {"tools", Json::array({"search"})}};
  bus.emit_simple(EventCategory::extension, event_type, data);
  // Overwriting the caller's string after the call shows the bus kept its own copy of the event
  // type.
  event_type.assign("overwritten");
  const auto ring = bus.recent();
  ASSERT_EQ(ring.size(), 1U);
  EXPECT_EQ(ring[0].event.category, EventCategory::extension);
  EXPECT_EQ(ring[0].event.event_type, "registered");
  EXPECT_TRUE(agent_proto::json::exact_equal(ring[0].event.data, data));
}

TEST(TelemetryBusTest, SubscriberReceivesTheStampedEventsTheRingKeeps) {
  const TelemetryBus bus = make_bus(8, 8);
  // Subscribed before any emit, so both events are delivered, each equal to its stamped record in
  // the ring and in the same order. After them the channel reports empty with a count of 0.
  auto subscriber = bus.subscribe();
  bus.emit(named("first"));
  bus.emit_simple(EventCategory::budget, "checked", Json{{"ok", true}});
  const auto ring = bus.recent();
  ASSERT_EQ(ring.size(), 2U);
  for (const auto& kept : ring) {
    auto got = subscriber.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kept);
  }
  EXPECT_EQ(subscriber.try_recv().error(), (BroadcastRecvError{BroadcastRecvErrorCode::empty, 0}));
}

TEST(TelemetryBusTest, LaggingSubscriberIsToldHowManyItSkipped) {
  struct Case {
    std::string_view name;
    std::size_t broadcast_capacity;
    int emitted;
    std::uint64_t skipped;
    std::vector<std::string> then;
  };
  // With capacity 2 and e0 to e4 sent, e3 and e4 remain and 3 were skipped. Capacity 0 keeps one,
  // so e2 remains and 2 were skipped. Capacity 4 with five events skips only e0.
  const std::vector<Case> cases = {
      {"TwoSlotsFiveEvents", 2, 5, 3, {"e3", "e4"}},
      {"CapacityZeroBehavesAsOne", 0, 3, 2, {"e2"}},
      {"OneOverCapacity", 4, 5, 1, {"e1", "e2", "e3", "e4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TelemetryBus bus = make_bus(16, c.broadcast_capacity);
    auto subscriber = bus.subscribe();
    for (int i = 0; i < c.emitted; ++i) {
      bus.emit(named("e" + std::to_string(i)));
    }
    // The first try_recv reports the lag instead of an event, and only the calls after it deliver
    // what is left.
    auto first = subscriber.try_recv();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), (BroadcastRecvError{BroadcastRecvErrorCode::lagged, c.skipped}));
    std::vector<std::string> then;
    // Drains until the first error, which ends the list of remaining events.
    for (auto got = subscriber.try_recv(); got.has_value(); got = subscriber.try_recv()) {
      then.push_back(got->event.event_type);
    }
    EXPECT_EQ(then, c.then);
    // The ring is sized on its own and still holds every event.
    EXPECT_EQ(bus.recent().size(), static_cast<std::size_t>(c.emitted));
  }
}

TEST(TelemetryBusTest, SubscriberSeesTheEndWhenTheLastCopyIsGone) {
  // Optionals let the test destroy the original and its copy at chosen moments. The copy alone
  // keeps the channel open, and an event sent before the last copy goes is still delivered before
  // closed is reported.
  std::optional<TelemetryBus> bus = make_bus(4, 4);
  std::optional<TelemetryBus> copy = *bus;
  auto subscriber = bus->subscribe();
  bus.reset();
  copy->emit(named("from the copy"));
  copy.reset();
  EXPECT_EQ(subscriber.try_recv().value().event.event_type, "from the copy");
  EXPECT_EQ(subscriber.try_recv().error(), (BroadcastRecvError{BroadcastRecvErrorCode::closed, 0}));
}

// Sizes no vector can hold, and storage the memory cannot give (a resource that refuses every
// allocation stands for memory that runs out).
TEST(TelemetryBusTest, StorageThatCannotBeReservedIsAnInternalError) {
  struct Case {
    std::string_view name;
    std::size_t ring_size;
    std::size_t broadcast_capacity;
    std::pmr::memory_resource* memory;
    std::string message;
  };
  // SIZE_MAX is more than any vector can hold, so reserving fails even with the ordinary heap. A
  // ring of 2^44 = 17592186044416 events is refused by the resource. Each message states the
  // requested count in decimal.
  const std::vector<Case> cases = {
      {"RingBeyondTheLargestVector", SIZE_MAX, 4, std::pmr::new_delete_resource(),
       "telemetry ring of 18446744073709551615 events cannot be reserved"},
      {"RingMoreThanMemory", std::size_t{1} << 44, 4, std::pmr::null_memory_resource(),
       "telemetry ring of 17592186044416 events cannot be reserved"},
      {"ChannelBeyondTheLargestVector", 4, SIZE_MAX, std::pmr::new_delete_resource(),
       "telemetry broadcast channel of 18446744073709551615 events cannot be reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = TelemetryBus::new_with_capacities(c.ring_size, c.broadcast_capacity, c.memory);
    ASSERT_FALSE(bus.has_value());
    EXPECT_EQ(bus.error().code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(bus.error().message, c.message);
  }
}

// Emits `count` events "t{task}-{i}" through its own copy of the bus, letting other tasks run
// between them.
Task<void> emit_from(TelemetryBus bus, int task, int count) {
  // The bus is taken by value, so each coroutine emits through its own copy. Posting back to the
  // executor after each emit lets the other tasks run in between.
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    bus.emit_simple(EventCategory::agent, "t" + std::to_string(task) + "-" + std::to_string(i), Json{{"task", task}});
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Waits for and collects `count` event types from the subscriber.
Task<void> collect(agent_async::BroadcastReceiver<TimestampedEvent>& subscriber, std::size_t count,
                   std::vector<std::string>& out) {
  // Waits before each try_recv. Any error fails the test, since the channel is sized to hold every
  // event without lagging.
  while (out.size() < count) {
    co_await subscriber.wait();
    auto got = subscriber.try_recv();
    if (!got) {
      ADD_FAILURE() << "subscriber reported " << static_cast<int>(got.error().code);
      co_return;
    }
    out.push_back(got->event.event_type);
  }
}

TEST(TelemetryBusTest, EightTasksEmittingThroughCopiesFillOneRing) {
  constexpr int kTasks = 8;
  constexpr int kEach = 50;
  constexpr std::size_t kTotal = kTasks * kEach;
  const TelemetryBus bus = make_bus(kTotal, kTotal);
  auto subscriber = bus.subscribe();
  std::vector<std::string> received;

  asio::io_context io;
  asio::co_spawn(io, collect(subscriber, kTotal, received), agent_async::LogCompletion{"telemetry collector"});
  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(io, emit_from(bus, task, kEach), agent_async::LogCompletion{"telemetry emitter"});
  }
  {
    // Four threads run the same io_context, so coroutines may resume on different threads. The
    // jthreads join at the end of this block, so the checks below run only after all of them stop,
    // after at most 10 s each.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&io] { io.run_for(10s); });
    }
  }

  const auto ring = bus.recent();
  ASSERT_EQ(ring.size(), kTotal);
  ASSERT_EQ(received.size(), kTotal);
  // Every event is in the ring once, and each task's events stand in the order it emitted them.
  std::vector<int> next(kTasks, 0);
  for (const auto& record : ring) {
    const int task = record.event.data.at("task").get<int>();
    EXPECT_EQ(record.event.event_type, "t" + std::to_string(task) + "-" + std::to_string(next[task]));
    ++next[task];
  }
  EXPECT_EQ(next, std::vector<int>(kTasks, kEach));
  // The subscriber received the same events, in whatever order they were broadcast.
  const std::vector<std::string> kept = names_in(ring);
  // Compared as sets because broadcast order across tasks is free. Uniqueness was already shown
  // through the ring.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), std::set<std::string>(kept.begin(), kept.end()));
}

TEST(TelemetryBusTest, FullRingKeepsItsSizeUnderConcurrentEmitters) {
  // Eight threads each emit 200 events through their own captured copy, 1600 in all, with no
  // subscriber. The ring must still hold exactly its 16.
  const TelemetryBus bus = make_bus(16, 4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([copy = bus, t] {
        for (int i = 0; i < 200; ++i) {
          copy.emit(named("t" + std::to_string(t)));
        }
      });
    }
  }
  EXPECT_EQ(bus.recent().size(), 16U);
}

}  // namespace
}  // namespace agent_runtime::observability
