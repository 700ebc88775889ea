#include "agent_runtime/server/unix_connection.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/run_on.hpp"
#include "agent_async/task_group.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/accept_errors.hpp"
#include "agent_runtime/server/connection_handshake.hpp"
#include "agent_runtime/server/incoming_dispatch.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/log_target.hpp"
#include "server/incoming_frame.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::codec::UnixStream;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A writer keeps the memory of its largest batch up to this size between batches; a larger
// batch's memory is given back once it is written.
constexpr std::size_t kKeptWriteBytes = 64 * 1024;

void shut_down(UnixStream& socket, UnixStream::shutdown_type what) {
  boost::system::error_code ignored;
  socket.shutdown(what, ignored);
}

// Writes what the socket takes of `bytes` now, without waiting and without a signal on a peer
// that has gone; 0 when it takes nothing or the write fails (the writer meets the failure).
std::size_t write_now(UnixStream& socket, std::string_view bytes) {
  const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Drains the connection's outbox into the socket, in order, each batch in one write, until the
// outbox ends or a write fails. An outbox closed while the connection still reads (the server
// closing its connections at shutdown) ends the connection: both directions of the socket are
// shut, which ends the read loop. One closed by the connection's own clean-up (`ending` set
// first) leaves the socket to the connection, which lets it go once the clean-up is done, so the
// peer never sees the end before the clean-up. A failed write closes the outbox, so later sends
// fail, and shuts the writing direction; the read loop goes on.
agent_async::Task<void> run_writer(std::string handle, router::Outbox outbox, std::shared_ptr<UnixStream> socket,
                                   std::shared_ptr<const std::atomic<bool>> ending) {
  std::string frames;
  for (;;) {
    const bool taken = co_await outbox->take(frames);
    if (!taken) break;
    auto written = co_await agent_proto::codec::write_frames(*socket, frames);
    if (!written) {
      // A connection given up as a slow consumer has had its socket shut: its write fails as a
      // matter of course, and the warning was logged already.
      if (!outbox->was_given_up()) {
        agent_log::error(kServerLogTarget, "Failed to write to extension",
                         {{"extension", handle}, {"error", written.error().text()}});
      }
      outbox->close();
      shut_down(*socket, UnixStream::shutdown_send);
      co_return;
    }
    if (frames.capacity() > kKeptWriteBytes) {
      std::string().swap(frames);
    } else {
      frames.clear();
    }
  }
  if (!ending->load()) shut_down(*socket, UnixStream::shutdown_both);
}

// The next frame of `reader`, decoded: a large one on the server's CPU pool, awaited, so that the
// io thread serves the other connections meanwhile and this connection's next frames wait for it;
// any other in place. The read's failure is the frame's envelope error. None when the task was
// cancelled while the pool decoded (decode_on).
agent_async::Task<std::optional<IncomingFrame>> read_incoming(const RuntimeServer& server,
                                                              agent_proto::codec::FrameReader& reader) {
  auto frame = co_await reader.read_frame();
  if (!frame) co_return IncomingFrame{std::unexpected(std::move(frame).error()), std::unexpected(std::string())};
  if (agent_async::BlockingPool* pool = decoding_pool(server, frame->text().size())) {
    FrameDecoder decode = [&frame] { return agent_proto::codec::decode_frame_text(frame->text()); };
    std::optional<IncomingFrame> decoded = co_await decode_on(*pool, std::move(decode));
    co_return decoded;
  }
  co_return incoming_frame(agent_proto::codec::decode_frame_text(frame->text()));
}

// How many frames that arrived together one connection's reader takes in one turn of the io
// thread. A request's first steps run in the turn its frame is taken, so a burst of costly requests
// (tool calls that start children, say) holds the other connections up for at most this many; a
// turn still takes enough of a burst of cheap frames (the answers of many runs' workers) that what
// they cause is done together (their durable writes are committed once at the turn's end).
constexpr std::size_t kFramesPerTurn = 16;

// Reads and dispatches every message after the Register until the stream ends, a read fails
// or a Shutdown message has been dispatched.
agent_async::Task<void> read_loop(std::shared_ptr<const RuntimeServer> server, agent_proto::codec::FrameReader& reader,
                                  const std::string& handle) {
  // The frames taken from the reader's buffer since the last read of the socket or yield.
  std::size_t taken = 0;
  while (true) {
    auto frame = co_await reader.read_frame();
    if (!frame) co_return;
    std::optional<IncomingFrame> incoming;
    agent_async::BlockingPool* const pool = decoding_pool(*server, frame->text().size());
    if (pool != nullptr) {
      FrameDecoder decode = [&frame] { return agent_proto::codec::decode_frame_text(frame->text()); };
      std::optional<IncomingFrame> decoded = co_await decode_on(*pool, std::move(decode));
      if (!decoded) co_return;
      incoming.emplace(std::move(*decoded));
    } else {
      incoming.emplace(incoming_frame(agent_proto::codec::decode_frame_text(frame->text())));
    }
    // A frame that is no envelope ends the connection; one that is no message is logged and
    // skipped. Either way a large frame is freed where it was decoded.
    const bool ends = !incoming->envelope;
    bool shutdown = false;
    if (!ends && !incoming->message) {
      agent_log::warn(kServerLogTarget, "Failed to parse message",
                      {{"extension", handle}, {"error", incoming->message.error()}});
    } else if (!ends) {
      shutdown = incoming->message->kind() == agent_proto::MessageKind::Shutdown;
      co_await dispatch_incoming(server, handle, *incoming->envelope, std::move(*incoming->message));
    }
    if (pool != nullptr) release_on(*pool, std::move(*incoming), std::move(*frame));
    if (ends || shutdown) co_return;
    // Of frames that arrived together, at most kFramesPerTurn are taken in one turn of the
    // thread: a burst of one connection's requests does not hold up for long what the other
    // connections sent meanwhile.
    if (!reader.holds_bytes()) {
      taken = 0;
    } else if (++taken == kFramesPerTurn) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      taken = 0;
    }
  }
}

agent_async::Task<void> run_connection(std::shared_ptr<const RuntimeServer> server, UnixStream socket) {
  auto ended = co_await handle_connection(std::move(server), std::move(socket));
  if (!ended) agent_log::error(kServerLogTarget, "Connection handler error", {{"error", ended.error().text()}});
}

}  // namespace

// Outside the anonymous namespace: the accept loop's coroutine frame holds the shared state.
namespace unix_detail {

// What the accept loop and its shutdown watcher share; both run on the loop's strand.
struct ShutdownState {
  explicit ShutdownState(const asio::any_io_executor& executor) : pause(executor) {}

  bool seen = false;
  // The loop's listener while the loop runs.
  UnixAcceptor* acceptor = nullptr;
  // The wait after a transient accept failure.
  asio::steady_timer pause;
};

// Waits for the shutdown signal (a message, or no sender left), then marks it seen and cancels
// the pending accept (or the pause after a failed one), which ends the loop's wait.
agent_async::Task<void> watch_shutdown(agent_async::QueueReceiver<std::monostate> shutdown,
                                       std::shared_ptr<ShutdownState> state) {
  while (true) {
    auto signal = shutdown.try_recv();
    if (signal.has_value() || signal.error() == agent_async::QueueRecvError::closed) break;
    co_await shutdown.wait();
  }
  state->seen = true;
  state->pause.cancel();
  if (state->acceptor != nullptr) {
    boost::system::error_code ignored;
    state->acceptor->cancel(ignored);
  }
}

// The accept loop proper, on a strand shared with its watcher; connections are spawned on
// `connections`, each on a strand of its own, as tasks of the server.
agent_async::Task<void> accept_on_strand(std::shared_ptr<const RuntimeServer> server, UnixAcceptor acceptor,
                                         agent_async::QueueReceiver<std::monostate> shutdown,
                                         asio::any_io_executor connections) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<ShutdownState>(strand);
  state->acceptor = &acceptor;
  asio::co_spawn(strand, watch_shutdown(std::move(shutdown), state), agent_async::LogCompletion{"accept loop stop watcher"});
  std::minstd_rand coin(std::random_device{}());
  // A failure is logged once until an accept succeeds again, not once per retry.
  bool failing = false;
  while (!state->seen) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    if (state->seen) {
      // A connection and the signal ready together: either may be taken.
      if (error || (coin() & 1U) == 0) break;
    } else if (error) {
      if (error == asio::error::connection_aborted) continue;
      if (!failing) agent_log::error(kServerLogTarget, "Failed to accept connection", {{"error", error.message()}});
      failing = true;
      if (is_transient_accept_error(error)) {
        state->pause.expires_after(kAcceptPause);
        auto [paused] = co_await state->pause.async_wait(kUseTuple);
        static_cast<void>(paused);
      }
      continue;
    }
    failing = false;
    static_cast<void>(server->tasks().spawn(connections, "connection", run_connection(server, std::move(socket))));
  }
  state->acceptor = nullptr;
  agent_log::info(kServerLogTarget, "Runtime server shutting down");
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace unix_detail

agent_async::Task<std::expected<void, FrameworkError>> handle_connection(std::shared_ptr<const RuntimeServer> server,
                                                                         UnixStream accepted) {
  auto socket = std::make_shared<UnixStream>(std::move(accepted));
  agent_proto::codec::FrameReader reader(*socket);
  std::optional<IncomingFrame> read = co_await read_incoming(*server, reader);
  // Cancelled while its first frame was decoded: the connection ends as if it had not been read.
  if (!read) co_return std::expected<void, FrameworkError>();
  IncomingFrame& first = *read;
  if (!first.envelope) co_return std::unexpected(std::move(first.envelope).error());
  if (!first.message) {
    co_return std::unexpected(
        FrameworkError(agent_proto::FrameworkErrorCode::ProtoMalformedMessage, std::move(first.message).error()));
  }

  HandshakeOutcome outcome =
      co_await admit_register(server, *first.envelope, std::move(*first.message), Transport::unix_socket);
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    auto written = co_await agent_proto::codec::write_envelope(*socket, refusal->reply);
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return std::expected<void, FrameworkError>();
  }
  auto& admission = std::get<Admission>(outcome);
  const std::string handle = admission.handle;
  auto acked = co_await agent_proto::codec::write_envelope(*socket, admission.ack);
  if (!acked) {
    co_await release_connection(server, handle, Transport::unix_socket, false);
    co_return std::unexpected(std::move(acked).error());
  }
  announce_registration(*server, admission, Transport::unix_socket);
  const bool declared_schedules = !admission.schedules.empty();
  co_await register_declared(server, handle, std::move(admission.schedules), Transport::unix_socket);

  // A slow consumer is ended by shutting its socket from the sender's thread: only the
  // descriptor is touched, and the weak reference never reaches a socket that has been closed.
  admission.outbox->set_closer([weak = std::weak_ptr<UnixStream>(socket)] {
    if (auto open = weak.lock()) shut_down(*open, UnixStream::shutdown_both);
  });
  admission.outbox->set_direct_write([weak = std::weak_ptr<UnixStream>(socket)](std::string_view bytes) {
    auto open = weak.lock();
    return open ? write_now(*open, bytes) : 0;
  });
  admission.outbox->set_encoding_pool(server->cpu());
  // The writer is a task of its own, on a strand of its own, where its cancellation is emitted.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ending = std::make_shared<std::atomic<bool>>(false);
  const std::optional<agent_async::TaskGroup::TaskId> writer =
      server->tasks().spawn(executor, "connection writer", run_writer(handle, admission.outbox, socket, ending));
  co_await read_loop(server, reader, handle);

  // A read loop ended by a cancellation of this task (the server stopping) still leaves nothing
  // behind: the clean-up runs whole, and a cancellation during it is ignored.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  ending->store(true);
  co_await release_connection(server, handle, Transport::unix_socket, declared_schedules);
  if (writer) server->tasks().cancel(*writer);
  announce_disconnect(*server, handle, Transport::unix_socket);
  co_return std::expected<void, FrameworkError>();
}

agent_async::Task<void> run_accept_loop(std::shared_ptr<const RuntimeServer> server, UnixAcceptor acceptor,
                                        agent_async::QueueReceiver<std::monostate> shutdown) {
  // The loop and its watcher share the listener and the flag: they run on a strand of their
  // own, whatever executor the loop is awaited on (the runtime's io_context has several threads).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::exception_ptr fault = co_await agent_async::run_on(
      agent_async::serial_executor(executor),
      unix_detail::accept_on_strand(std::move(server), std::move(acceptor), std::move(shutdown), executor));
  if (fault) std::rethrow_exception(fault);
}

}  // namespace agent_runtime::server
