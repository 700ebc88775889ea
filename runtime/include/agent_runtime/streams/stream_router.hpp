#pragma once

// The runtime's fan-out of extension streams. Every stream frame an extension sends is kept by
// its stream id, in arrival order, and offered to the stream's subscribers; a subscriber that
// arrives late first receives every frame kept so far, then the live ones, and its queue ends
// after the close frame. Delivery never waits for a subscriber: one that cannot take a frame at
// once loses its subscription (its queue ends after what it holds), so a slow reader never slows
// the extension's connection.
//
// A stream belongs to the connection that sent its first frame: frames for that id from another
// connection are dropped. With organisations (multi-tenant mode) it also belongs to the sender's
// organisation, and a subscriber of another organisation gets a queue that ends at once. When the
// owning connection ends with its stream still open, the router closes the stream itself with a
// close frame of status "error" carrying the error "Extension '{handle}' is not connected", so a
// subscriber tells a vanished producer from one that closed its stream.
//
// Nothing is kept for ever. A closed stream is kept for a retention time (60 s) after its close
// frame and then evicted; its id stays behind as a tombstone for one more retention time, so a
// subscriber that comes shortly after gets a queue that ends at once and later frames for it are
// dropped; then the id is forgotten. A stream id that is subscribed to but never receives a frame
// is dropped one retention time after its latest subscription, its subscribers' queues ending;
// it leaves no tombstone. Open streams are kept whole while their connection lasts.
//
// A `StreamRouter` is a handle: copies share the streams. Every operation may run on any thread.
// `dispatch` and `subscribe` take the write side of one asynchronous reader-writer lock and never
// wait while holding it; `end_streams_of` never waits at all. Evictions are made by the
// operations as they come; only subscribers waiting for a first frame have a timer of their own,
// since nothing else may ever end their wait. Relaying frames to a subscribing connection is the
// caller's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/streams/stream_frame.hpp"

namespace agent_runtime::streams {

// The capacity of every subscriber's frame queue.
inline constexpr std::size_t kSubscriberQueueCapacity = 16384;

// How long a closed stream's frames are kept after its close frame; also how long its tombstone
// stays after that, and how long a subscribed id waits for its first frame.
inline constexpr std::chrono::seconds kClosedStreamRetention{60};

// The receiving side of one subscription.
using FrameReceiver = agent_async::QueueReceiver<StreamFrame>;

class StreamRouter {
 public:
  using Clock = std::chrono::steady_clock;
  // The source of the current instant; the monotonic clock unless a test supplies another.
  using Now = std::function<Clock::time_point()>;

  // No stream; closed streams kept for `kClosedStreamRetention`.
  StreamRouter();
  // No stream; `retention` takes the place of `kClosedStreamRetention` everywhere, as measured by
  // `now`. The timer that ends the wait of subscribers without a first frame runs on the steady
  // clock of the io_context; the instant it acts on is read from `now`.
  StreamRouter(Clock::duration retention, Now now);

  // Takes in `frame`, sent by connection `sender_handle` of organisation `sender_org` (none in
  // single-tenant mode). The first frame of a stream id makes the stream the sender's, and drops
  // the subscribers of another organisation that were waiting for it (their queues end). Then,
  // for a frame of the stream's own connection: the frame is kept and a copy offered to each
  // subscriber in subscription order, without waiting; a subscriber whose queue is full (16384
  // frames unread) or whose reader is gone is dropped, its queue ending after what it holds. A
  // close frame marks the stream closed and ends every subscriber's queue after the close frame;
  // frames after it are kept but reach nobody. A frame from another connection, or for an
  // evicted stream whose tombstone remains, is dropped with a debug log line. Reports nothing.
  //
  // Waits only for the lock; a cancelled wait drops the frame.
  [[nodiscard]] agent_async::Task<void> dispatch(StreamFrame frame, std::string sender_handle,
                                                 std::optional<std::string> sender_org) const;

  // Opens a subscription to stream `stream_id` for connection `subscriber_handle` of
  // organisation `subscriber_org` (none in single-tenant mode, and for a caller who may read
  // every organisation). The new queue first holds a copy of every frame kept for the stream, in
  // order; then live frames follow, until the close frame. The queue ends at once, empty, for a
  // stream of another organisation and for an evicted stream; it ends after the kept frames for
  // a closed stream. A replay of more frames than the queue holds ends the subscription after
  // the frames that fit (a warning is logged), so the subscriber sees the end rather than a gap.
  // A stream id never seen before (or forgotten) starts a stream that waits for its first frame;
  // each subscription to such a stream moves its end to one retention time from now. A waiting
  // stream starts the router's expiry timer on the caller's executor when none runs; the timer
  // ends once no stream waits.
  //
  // Waits only for the lock (a cancelled wait yields a queue that has ended). Memory is reserved
  // as frames arrive; running out of it throws std::bad_alloc, as any allocation does.
  [[nodiscard]] agent_async::Task<FrameReceiver> subscribe(std::string stream_id, std::string subscriber_handle,
                                                           std::optional<std::string> subscriber_org) const;

  // Ends the subscriptions of connection `handle`, which has ended: their queues end after what
  // they hold, and a stream that never got a frame is forgotten once no subscriber is left. Then
  // closes every open stream of the connection: each gets the close frame
  // described at the top, kept and offered to its subscribers as `dispatch` does (a subscriber
  // whose queue is full ends without it), and is then a closed stream like any other. Streams of
  // other connections, closed streams and streams that wait for a first frame are not closed.
  // Call it once the connection's last `dispatch` has completed: a later frame of the handle
  // starts a stream that nothing ends. Reports nothing.
  //
  // Never waits, so a synchronous clean-up may call it. When the lock is free it does the work
  // at once; otherwise it leaves the handle to the holder of the lock, which does the work as it
  // lets the lock go. Either way every `dispatch` and `subscribe` that takes the lock after this
  // call returns finds the streams closed.
  void end_streams_of(std::string_view handle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent_runtime::streams
