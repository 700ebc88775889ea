#include "agent_runtime/streams/stream_router.hpp"

#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/rw_lock.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/router/router_errors.hpp"

namespace agent_runtime::streams {

namespace asio = boost::asio;

using agent_async::Task;

// The target of the stream router's log lines.
constexpr std::string_view kStreamsLogTarget = "agent_runtime::streams";

// Named rather than anonymous: the router's shared state holds these types.
namespace stream_detail {

using FrameSender = agent_async::QueueSender<StreamFrame>;
using Instant = StreamRouter::Clock::time_point;

struct Subscriber {
  FrameSender sender;
  std::optional<std::string> org;
  std::string handle;
};

struct Stream {
  std::vector<Subscriber> subscribers;
  std::vector<StreamFrame> buffer;
  bool closed = false;
  // The connection, and in multi-tenant mode the organisation, of the first frame's sender.
  std::optional<std::string> owner;
  std::optional<std::string> org;
  // Without an owner: the instant the stream is dropped unless a frame comes first.
  Instant unopened_until{};
};

// Stream ids in the order of an instant that only grows along the queue.
using Deadlines = std::deque<std::pair<Instant, std::string>>;

// True when a party of organisation `party` may not see a stream of organisation `stream`: both
// are known and differ.
bool other_organisation(const std::optional<std::string>& stream, const std::optional<std::string>& party) {
  return stream && party && *stream != *party;
}

// The frame that closes a stream whose connection `handle` ended without closing it.
StreamFrame abandoned_close(std::string stream_id, std::string_view handle) {
  return agent_proto::StreamCloseMsg{std::move(stream_id), agent_proto::StreamStatus::error, std::nullopt,
                                     router::not_connected(handle)};
}

}  // namespace stream_detail

using stream_detail::Instant;

struct StreamRouter::State {
  State(Clock::duration retention_time, Now clock) : retention(retention_time), now(std::move(clock)) {}

  const Clock::duration retention;
  const Now now;
  agent_async::RwLock lock;

  // Guarded by `lock`.
  std::unordered_map<std::string, stream_detail::Stream> streams;
  // The ids of the open streams of each connection that has one.
  std::unordered_map<std::string, std::unordered_set<std::string>> open_by_owner;
  // The ids of the streams each connection subscribed to; an id may outlive the subscription.
  std::unordered_map<std::string, std::unordered_set<std::string>> subscribed_by;
  // Ids of evicted streams, each until its instant in `forgotten`.
  std::unordered_set<std::string> tombstones;
  // Closed streams with the instant each is evicted.
  stream_detail::Deadlines closed;
  // Tombstones with the instant each is forgotten.
  stream_detail::Deadlines forgotten;
  // One entry per subscription to a stream without a first frame, with the end it set. An entry
  // whose stream has been opened since, or waits longer after a later subscription, is skipped.
  stream_detail::Deadlines unopened;
  // Whether the expiry timer runs.
  bool timer_running = false;

  // Guarded by `ended_mutex`: connections whose end was asked for while the lock was taken.
  std::mutex ended_mutex;
  std::vector<std::string> ended;

  // Every member function below runs under the write lock, but `end_left_connections_unlocked`
  // and the timer. An `instant` is a reading of `now`.

  // Evicts the closed streams, forgets the tombstones and drops the streams without a first
  // frame whose time is up at `instant`.
  void expire(Instant instant) {
    while (!closed.empty() && closed.front().first <= instant) {
      auto& [evicted_at, id] = closed.front();
      streams.erase(id);
      tombstones.insert(id);
      forgotten.emplace_back(evicted_at + retention, std::move(id));
      closed.pop_front();
    }
    while (!forgotten.empty() && forgotten.front().first <= instant) {
      tombstones.erase(forgotten.front().second);
      forgotten.pop_front();
    }
    while (!unopened.empty() && unopened.front().first <= instant) {
      const auto found = streams.find(unopened.front().second);
      if (found != streams.end() && !found->second.owner && found->second.unopened_until <= instant) {
        agent_log::debug(kStreamsLogTarget, "Stream dropped: no frame came for its subscribers",
                         {{"stream", found->first}, {"subscribers", found->second.subscribers.size()}});
        // Dropping the senders ends the subscribers' queues.
        streams.erase(found);
      }
      unopened.pop_front();
    }
  }

  // Keeps `frame` for `stream` and offers it to each subscriber; one that cannot take it now is
  // dropped. A close frame closes the stream.
  void deliver(const std::string& id, stream_detail::Stream& stream, const StreamFrame& frame, Instant instant) {
    stream.buffer.push_back(frame);
    std::erase_if(stream.subscribers, [&frame](const stream_detail::Subscriber& subscriber) {
      return !subscriber.sender.try_send(frame).has_value();
    });
    if (!frame.is_close() || stream.closed) return;
    stream.closed = true;
    stream.subscribers.clear();
    closed.emplace_back(instant + retention, id);
    const auto owned = open_by_owner.find(*stream.owner);
    if (owned == open_by_owner.end()) return;
    owned->second.erase(id);
    if (owned->second.empty()) open_by_owner.erase(owned);
  }

  // Ends the subscriptions of connection `handle`; a stream that never got a frame is forgotten
  // once no subscriber is left.
  void end_subscriptions(const std::string& handle) {
    auto subscribed = subscribed_by.extract(handle);
    if (subscribed.empty()) return;
    for (const std::string& id : subscribed.mapped()) {
      const auto found = streams.find(id);
      if (found == streams.end()) continue;
      std::erase_if(found->second.subscribers,
                    [&handle](const stream_detail::Subscriber& subscriber) { return subscriber.handle == handle; });
      if (!found->second.owner && found->second.subscribers.empty()) streams.erase(found);
    }
  }

  // Ends the subscriptions of connection `handle` and closes every open stream it owns.
  void end_connection(const std::string& handle, Instant instant) {
    end_subscriptions(handle);
    auto owned = open_by_owner.extract(handle);
    if (owned.empty()) return;
    for (const std::string& id : owned.mapped()) {
      const auto found = streams.find(id);
      if (found == streams.end()) continue;
      agent_log::debug(kStreamsLogTarget, "Stream closed: its connection ended",
                       {{"stream", id}, {"connection", handle}});
      deliver(found->first, found->second, stream_detail::abandoned_close(id, handle), instant);
    }
  }

  // Ends the connections left in `ended`.
  void end_left_connections() {
    std::vector<std::string> handles;
    {
      const std::lock_guard held(ended_mutex);
      handles.swap(ended);
    }
    if (handles.empty()) return;
    const Instant instant = now();
    for (const std::string& handle : handles) end_connection(handle, instant);
  }

  // What every holder of the lock does first: the connection ends asked for, then the expiries.
  // Returns the instant of the expiries.
  Instant catch_up() {
    end_left_connections();
    const Instant instant = now();
    expire(instant);
    return instant;
  }

  // Called without the lock, after each release of it: ends the connections left in `ended`
  // while the lock can be had at once. A connection end that finds the lock taken is pushed
  // before its attempt; the holder that made the attempt fail lets go later and looks here
  // then, or hands the lock to a waiter who does, so no end is left behind.
  void end_left_connections_unlocked() {
    for (;;) {
      {
        const std::lock_guard held(ended_mutex);
        if (ended.empty()) return;
      }
      auto guard = lock.try_write();
      if (!guard) return;
      end_left_connections();
    }
  }

  // The instant of the next unopened entry, or none when no stream waits for its first frame
  // (the expiry timer then stops).
  std::optional<Instant> next_unopened_deadline() {
    if (unopened.empty()) {
      timer_running = false;
      return std::nullopt;
    }
    return unopened.front().first;
  }

  // Takes in `frame` from connection `sender` of organisation `sender_org`, as `dispatch` says.
  void take_frame(const StreamFrame& frame, const std::string& sender, std::optional<std::string> sender_org) {
    const Instant instant = catch_up();
    const std::string& id = frame.stream_id();
    if (tombstones.contains(id)) {
      agent_log::debug(kStreamsLogTarget, "Stream frame dropped: the stream has ended and was evicted",
                       {{"stream", id}});
      return;
    }
    const auto entry = streams.try_emplace(id).first;
    stream_detail::Stream& stream = entry->second;
    if (!stream.owner) {
      stream.owner = sender;
      stream.org = std::move(sender_org);
      open_by_owner[sender].insert(id);
      std::erase_if(stream.subscribers, [&stream](const stream_detail::Subscriber& subscriber) {
        return stream_detail::other_organisation(stream.org, subscriber.org);
      });
    } else if (*stream.owner != sender) {
      agent_log::debug(kStreamsLogTarget, "Stream frame dropped: the stream belongs to another connection",
                       {{"stream", id}, {"connection", sender}});
      return;
    }
    deliver(entry->first, stream, frame, instant);
  }

  // Replays stream `id` into `sender` and adds it to the subscribers, as `subscribe` says; a
  // sender that is not added is dropped, which ends the queue. True when the expiry timer is to
  // be started.
  bool add_subscriber(const std::string& id, stream_detail::FrameSender sender, std::string handle,
                      std::optional<std::string> org) {
    const Instant instant = catch_up();
    if (tombstones.contains(id)) return false;
    stream_detail::Stream& stream = streams[id];
    if (stream_detail::other_organisation(stream.org, org)) {
      agent_log::debug(kStreamsLogTarget, "Stream subscription refused: the stream belongs to another organisation",
                       {{"subscriber", handle}, {"stream", id}});
      return false;
    }
    for (const StreamFrame& frame : stream.buffer) {
      if (!sender.try_send(frame)) {
        agent_log::warn(kStreamsLogTarget,
                        "Stream subscription ended: the stream holds more frames than a subscriber queue takes",
                        {{"subscriber", handle}, {"stream", id}, {"frames", stream.buffer.size()}});
        return false;
      }
    }
    if (stream.closed) return false;
    subscribed_by[handle].insert(id);
    stream.subscribers.push_back(stream_detail::Subscriber{std::move(sender), std::move(org), std::move(handle)});
    if (stream.owner) return false;
    stream.unopened_until = instant + retention;
    unopened.emplace_back(stream.unopened_until, id);
    if (timer_running) return false;
    timer_running = true;
    return true;
  }

  // The expiry timer: while some stream waits for its first frame, sleeps until the next one's
  // end and expires what is due. Keeps the router alive only while it looks at it.
  static Task<void> run_expiry_timer(std::weak_ptr<State> weak) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      std::optional<Instant> due;
      Instant instant{};
      {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) co_return;
        // Nothing cancels this task, so the wait always yields the lock.
        auto guard = co_await state->lock.write();
        if (!guard) co_return;
        instant = state->catch_up();
        due = state->next_unopened_deadline();
        guard.reset();
        state->end_left_connections_unlocked();
      }
      if (!due) co_return;
      timer.expires_after(*due - instant);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
};

StreamRouter::StreamRouter() : StreamRouter(kClosedStreamRetention, Clock::now) {}

StreamRouter::StreamRouter(Clock::duration retention, Now now)
    : state_(std::make_shared<State>(retention, std::move(now))) {}

Task<void> StreamRouter::dispatch(StreamFrame frame, std::string sender_handle,
                                  std::optional<std::string> sender_org) const {
  const std::shared_ptr<State> state = state_;
  auto guard = co_await state->lock.write();
  if (!guard) co_return;
  state->take_frame(frame, sender_handle, std::move(sender_org));
  guard.reset();
  state->end_left_connections_unlocked();
}

Task<FrameReceiver> StreamRouter::subscribe(std::string stream_id, std::string subscriber_handle,
                                            std::optional<std::string> subscriber_org) const {
  const std::shared_ptr<State> state = state_;
  auto queue = agent_async::make_bounded_queue<StreamFrame>(kSubscriberQueueCapacity);
  // The queue's small shared state could not be allocated: out of memory, as for any allocation.
  if (!queue) throw std::bad_alloc();
  stream_detail::FrameSender sender(std::move(queue->first));
  FrameReceiver receiver = std::move(queue->second);
  auto guard = co_await state->lock.write();
  if (!guard) co_return receiver;
  const bool start_timer =
      state->add_subscriber(stream_id, std::move(sender), std::move(subscriber_handle), std::move(subscriber_org));
  guard.reset();
  state->end_left_connections_unlocked();
  if (start_timer) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, State::run_expiry_timer(state), agent_async::LogCompletion{"stream expiry"});
  }
  co_return receiver;
}

void StreamRouter::end_streams_of(std::string_view handle) const {
  {
    const std::lock_guard held(state_->ended_mutex);
    state_->ended.emplace_back(handle);
  }
  state_->end_left_connections_unlocked();
}

}  // namespace agent_runtime::streams
