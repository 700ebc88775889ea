#include "agent_runtime/streams/stream_router.hpp"

#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "agent_async/rw_lock.hpp"
#include "agent_proto/json/read_error.hpp"

namespace agent_runtime::streams {

using agent_async::Task;
using agent_proto::json::quote_debug;

// Named rather than anonymous: the router's shared state holds these types.
namespace stream_detail {

using FrameSender = agent_async::QueueSender<StreamFrame>;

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
};

// True when a party of organisation `party` may not see a stream of organisation `stream`: both
// are known and differ.
bool other_organisation(const std::optional<std::string>& stream, const std::optional<std::string>& party) {
  return stream && party && *stream != *party;
}

}  // namespace stream_detail

struct StreamRouter::State {
  State(Clock::duration retention_time, Now clock) : retention(retention_time), now(std::move(clock)) {}

  const Clock::duration retention;
  const Now now;
  agent_async::RwLock lock;
  // Guarded by `lock`.
  std::unordered_map<std::string, stream_detail::Stream> streams;
  // Ids of evicted streams.
  std::unordered_set<std::string> tombstones;
  // Closed streams in order of their close, with the instant each is evicted.
  std::deque<std::pair<Clock::time_point, std::string>> closed;

  // Moves every closed stream whose retention is over to the tombstones. Under the write lock.
  void evict_expired() {
    const Clock::time_point instant = now();
    while (!closed.empty() && closed.front().first <= instant) {
      streams.erase(closed.front().second);
      tombstones.insert(std::move(closed.front().second));
      closed.pop_front();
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
  state->evict_expired();
  const std::string& id = frame.stream_id();
  if (state->tombstones.contains(id)) {
    spdlog::debug("Stream frame dropped: stream {} has ended and was evicted", quote_debug(id));
    co_return;
  }
  stream_detail::Stream& stream = state->streams[id];
  if (!stream.owner) {
    stream.owner = sender_handle;
    stream.org = std::move(sender_org);
    std::erase_if(stream.subscribers, [&stream](const stream_detail::Subscriber& subscriber) {
      return stream_detail::other_organisation(stream.org, subscriber.org);
    });
  } else if (*stream.owner != sender_handle) {
    spdlog::debug("Stream frame dropped: stream {} belongs to another connection than {}", quote_debug(id),
                  quote_debug(sender_handle));
    co_return;
  }
  stream.buffer.push_back(frame);
  std::erase_if(stream.subscribers, [&frame](const stream_detail::Subscriber& subscriber) {
    return !subscriber.sender.try_send(frame).has_value();
  });
  if (frame.is_close() && !stream.closed) {
    stream.closed = true;
    stream.subscribers.clear();
    state->closed.emplace_back(state->now() + state->retention, id);
  }
}

Task<FrameReceiver> StreamRouter::subscribe(std::string stream_id, std::string subscriber_handle,
                                            std::optional<std::string> subscriber_org) const {
  const std::shared_ptr<State> state = state_;
  auto queue = agent_async::make_bounded_queue<StreamFrame>(kSubscriberQueueCapacity);
  // The queue's small shared state could not be allocated: out of memory, as for any allocation.
  if (!queue) throw std::bad_alloc();
  std::optional<stream_detail::FrameSender> sender(std::move(queue->first));
  FrameReceiver receiver = std::move(queue->second);
  auto guard = co_await state->lock.write();
  if (!guard) co_return receiver;
  state->evict_expired();
  if (state->tombstones.contains(stream_id)) co_return receiver;
  stream_detail::Stream& stream = state->streams[stream_id];
  if (stream_detail::other_organisation(stream.org, subscriber_org)) {
    spdlog::debug("Stream subscription of {} refused: stream {} belongs to another organisation",
                  quote_debug(subscriber_handle), quote_debug(stream_id));
    co_return receiver;
  }
  for (const StreamFrame& frame : stream.buffer) {
    if (!sender->try_send(frame)) {
      spdlog::warn("Stream subscription of {} ended: stream {} holds {} frames, more than a subscriber queue takes",
                   quote_debug(subscriber_handle), quote_debug(stream_id), stream.buffer.size());
      co_return receiver;
    }
  }
  if (!stream.closed) {
    stream.subscribers.push_back(
        stream_detail::Subscriber{std::move(*sender), std::move(subscriber_org), std::move(subscriber_handle)});
  }
  co_return receiver;
}

}  // namespace agent_runtime::streams
