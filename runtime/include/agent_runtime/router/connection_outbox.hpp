#pragma once

// The frames the runtime has queued for one connection, waiting for that connection's writer.
// Every sender (a response, a request to the extension, an event broadcast, a stream frame, a
// forwarded peer message) encodes its envelope into a frame here and never waits for the peer.
// The queued bytes are bounded: a send that would pass the bound gives the connection up as a
// slow consumer instead of waiting for room. One warning names the connection, what it had
// queued is dropped, later sends fail, and the connection's socket is shut through the closer
// its owner installed, so that its clean-up runs as for a peer that left.
//
// A Response whose frame would pass the frame-size limit is replaced by an error Response under
// the same correlation id (PROTO_CODEC_ERROR "Message too large: {N} bytes (max {limit})", with
// {"size": N, "limit": limit} as details), so the peer learns why its request failed and the
// connection stays; any other envelope that large is refused with the codec's error, and nothing
// is queued.
//
// The writer takes everything queued in one go, in the order it was queued. A send that finds
// nothing queued and the writer idle hands its frame to the socket at once, through the direct
// write the owner installed, and queues only what the socket did not take: a frame sent to a
// connection that keeps up costs one system call on the sender's thread and wakes nobody.
//
// Once the owner has given the outbox an encoding pool, a request or a response whose frame is
// large (agent_proto/codec/large_frame.hpp, judged before encoding from the JSON values it
// carries, by a count that stops at that size) is encoded on the pool instead of on the sender's
// thread, which is the connection's io thread: the send returns at once, and the frames sent after
// it wait behind it, so the writer still takes frames in the order of the sends. A large response
// over the frame-size limit is replaced as above once encoded; a large request over it is dropped,
// and its sender learns so through the callback it gave. Every other envelope is encoded by its
// sender, as is every envelope while there is no pool.
// Thread-safe: any number of senders on any threads, one writer.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"

namespace agent_async {
class BlockingPool;
}  // namespace agent_async

namespace agent_runtime::router {

// Why a send queued nothing.
struct SendRefusal {
  enum class Kind {
    closed,     // the outbox has ended: the connection is gone, closing, or was given up
    too_large,  // the envelope's frame passes the frame-size limit (never for a Response)
  };
  Kind kind = Kind::closed;
  // The codec's error, for `too_large`.
  std::optional<agent_proto::FrameworkError> error;
};

class ConnectionOutbox {
 public:
  struct State;

  // The bytes a connection may have queued: four frames of the largest size the frame-size
  // limit allows at the time of the call, so that a full-size answer always fits behind others.
  [[nodiscard]] static std::size_t default_byte_limit();

  // An open, empty outbox of connection `handle` (named in log lines) holding at most
  // `byte_limit` bytes of frames (at least one frame of the limit's size is always accepted into
  // an empty outbox).
  ConnectionOutbox(std::string handle, std::size_t byte_limit);
  ~ConnectionOutbox();
  ConnectionOutbox(const ConnectionOutbox&) = delete;
  ConnectionOutbox& operator=(const ConnectionOutbox&) = delete;

  // How the outbox ends the connection when it gives it up as a slow consumer; called once, on
  // the sender's thread, outside the outbox's lock. It must not wait. Replaces an earlier one.
  void set_closer(std::function<void()> closer);

  // How the outbox writes at once: writes what the socket takes of the bytes now, without
  // waiting, and returns how many it took (0 when none, or when the write failed: the writer's
  // own write then meets the failure). Called under the outbox's lock, on a sender's thread,
  // only while the writer holds nothing; it must not wait. Replaces an earlier one.
  using DirectWrite = std::function<std::size_t(std::string_view bytes)>;
  void set_direct_write(DirectWrite write);

  // The pool on which large requests and responses are encoded from now on, replacing an earlier
  // one; none: every envelope is encoded by its sender. The pool's threads may then finish a
  // send: queue its frame, wake the writer, give the connection up (calling the closer) or call
  // the send's `refused`.
  void set_encoding_pool(std::shared_ptr<agent_async::BlockingPool> pool);

  // Queues the frame of `envelope`; never waits. Fails with `closed` when the outbox has ended
  // (also when this very send gave the connection up as a slow consumer) and with `too_large`
  // for an envelope other than a Response whose frame passes the limit. Encodes the envelope
  // on the caller's thread, whatever its size.
  [[nodiscard]] std::expected<void, SendRefusal> send(const agent_proto::OutgoingEnvelope& envelope);

  // What a sender learns of a large request whose frame proved over the limit once encoded on
  // the pool, after its send had returned: the codec's error, on a thread of the pool. Nothing is
  // queued for the request.
  using Refused = std::function<void(agent_proto::FrameworkError)>;

  // The same, taking the envelope over: a large request or response goes to the encoding pool
  // when there is one (the send returns before it is encoded, later frames queue behind it), and
  // `refused` (when set) is called once should the request's frame prove over the limit there;
  // the send then fails with nothing more. Every other envelope is sent as by the overload above.
  [[nodiscard]] std::expected<void, SendRefusal> send(agent_proto::OutgoingEnvelope&& envelope, Refused refused = {});

  // Ends the outbox for senders; the writer still takes what is queued and then learns that the
  // outbox has ended. Nothing when it has ended already.
  void close();

  // Waits until frames are queued or the outbox has ended, then appends every queued frame to
  // `frames` and returns true; returns false once the outbox has ended with nothing left to take
  // and nothing being encoded (at once when the connection was given up: its frames were
  // dropped), or when the waiting coroutine is cancelled through its cancellation slot. Frames
  // queued behind one being encoded are taken only once it is. For the connection's one writer.
  [[nodiscard]] agent_async::Task<bool> take(std::string& frames);

  // True once the connection was given up as a slow consumer.
  [[nodiscard]] bool was_given_up() const;
  // True once the outbox has ended (closed or given up).
  [[nodiscard]] bool is_closed() const;
  // The bytes queued now, those waiting behind a frame being encoded included.
  [[nodiscard]] std::size_t queued_bytes() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_runtime::router
