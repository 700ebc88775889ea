#pragma once

// The runtime's only path to connected extensions. For every connected extension the router
// holds its connection's outbox (connection_outbox.hpp), keyed by the connection handle; it sends
// a request and waits for the response that carries the same correlation id, sends one-way
// envelopes and responses, and fans a runtime event out to the extensions that subscribed to it.
// It owns no socket: each connection's owner makes the outbox, drains it with its writer task,
// and hands every Response it reads to `handle_response`.
//
// No send waits for a peer: an envelope is encoded into the connection's outbox at once, and a
// peer that does not read is given up as a slow consumer by its outbox, never waited for. Only a
// request waits, for its reply.
//
// A `Router` is a handle: copies share the connection table, the table of requests waiting for
// a reply and the default time limit. Every operation may run on any thread at the same time as
// any other. The tables are sharded maps; no table lock is held while a requester waits for its
// reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/connection_outbox.hpp"

namespace boost::asio {
class cancellation_slot;
}  // namespace boost::asio

namespace agent_runtime::router {

// One connection's outbox, shared by the router and the connection's writer.
using Outbox = std::shared_ptr<ConnectionOutbox>;

// Whether the extension connected under a handle counts for a send or a query; an empty filter
// keeps every extension.
using HandleFilter = std::function<bool(std::string_view handle)>;

// The "source" of every envelope the router builds.
inline constexpr std::string_view kRuntimeSource = "runtime";

class Router {
 public:
  // A router with no connection and no pending request over `registry` (used only to find the
  // subscribers of runtime events). `default_timeout_ms` is the wait of a request whose caller
  // gives no time limit. Cannot fail.
  [[nodiscard]] static Router with_default_timeout(registry::Registry registry, std::uint64_t default_timeout_ms);

  // ---- Connections

  // Stores `outbox` (not null) as the outbox of connection `handle`; an earlier outbox under the
  // same handle is dropped (requests already sent through it keep waiting). Never waits, never
  // fails.
  void add_connection(std::string handle, Outbox outbox);

  // Drops the outbox of `handle`, if any, closing it (its writer takes what is queued and ends),
  // and fails every request still waiting for a reply from that connection at once with
  // "Extension '{handle}' is not connected": a connection that has ended will not answer. Never
  // waits, never fails.
  void remove_connection(std::string_view handle);

  // Closes the outbox of every connection, for the runtime's shutdown: each writer writes what is
  // queued and ends its connection. The connections stay in the table until their owners remove
  // them; sends to them fail from now on. Never waits.
  void close_connections() const;

  // The number of connections stored now (the sum over the table's shards). Never waits.
  [[nodiscard]] std::size_t connection_count() const;

  // The number of requests waiting for a reply now. Never waits.
  [[nodiscard]] std::size_t pending_count() const;

  // ---- Requests

  // Sends the Request `method` with `params` to connection `handle` and waits for its reply.
  // The envelope has a new correlation id (a version-4 UUID, lower-case, 36 characters), source
  // "runtime", and carries `timeout_ms` exactly as given (left out when none). The wait lasts
  // `timeout_ms`, or the default time limit when none is given (saturated at about a hundred
  // years, so a huge value never expires; 0 fails unless the reply is already there).
  //
  // Returns the reply's "result", or JSON null when the reply has none. Fails with:
  // - the reply's "error", exactly as the extension sent it (a "result" beside it is dropped);
  // - INTERNAL_ERROR "Extension '{handle}' is not connected": no outbox under `handle`, or the
  //   connection was removed while the request waited;
  // - INTERNAL_ERROR "Failed to send request to extension '{handle}'": the outbox has ended (the
  //   connection is closing, or was given up as a slow consumer by this very send);
  // - PROTO_CODEC_ERROR "Message too large: {N} bytes" when the request's frame passes the limit
  //   (for a large request encoded on the connection's encoding pool, once it has been encoded,
  //   unless the time limit has passed first);
  // - TOOL_TIMEOUT "Request to '{handle}' timed out after {ms}ms" with the effective limit;
  // - INTERNAL_ERROR "Response channel closed unexpectedly": the wait ended without a reply
  //   (the waiting coroutine was cancelled, or another request took the correlation id);
  // - the envelope's own error when no correlation id can be made (INTERNAL_ERROR).
  // Every return removes the request's pending entry, also when the awaiting coroutine is
  // cancelled or destroyed. Waits only for the reply; any thread.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> request(
      std::string handle, std::string method, agent_proto::Json params,
      std::optional<std::uint64_t> timeout_ms = std::nullopt) const;

  // Completes the request waiting under `correlation_id` with `response`. A response for which
  // no request waits (unknown, timed out, answered already) is dropped without a log line; so is
  // one whose requester has stopped waiting. A requester whose executor may run on this thread
  // now resumes here, before this call returns, and runs until its next wait (a run goes on to
  // its next node where its worker's answer was read); the caller holds no lock of its own
  // meanwhile. Never waits, never fails.
  void handle_response(std::string_view correlation_id, agent_proto::ResponseMsg response) const;

  // "worker.dispatch" with {"worker_name", "input"} and "dag_id" when `run_id` is given, under
  // the default time limit. Results and failures as `request`. `held` (a permit of the worker's
  // limit, or null) is kept until the request has returned, also when it fails before sending.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
  dispatch_worker_scoped(std::string handle, std::string worker_name, agent_proto::Json input,
                         std::optional<std::string> run_id, std::shared_ptr<void> held = nullptr) const;

  // What ends a request made with `dispatch_worker_scoped_then`: called once, with its outcome.
  using RequestDone =
      std::move_only_function<void(std::expected<agent_proto::Json, agent_proto::FrameworkError>)>;

  // `dispatch_worker_scoped` with no coroutine, for a caller that is told of the reply rather
  // than awaiting it: sends the request at once and returns none, then calls `done` once with the
  // outcome `request` would give, on `executor` (an io_context's or a strand of one; it counts as
  // busy meanwhile), after the pending entry is removed and `held` released. A cancellation
  // through `slot` (when connected) ends the wait as a cancelled request's ("Response channel
  // closed unexpectedly"). A request that fails before it is sent returns its failure, and
  // neither calls nor keeps `done`. Never waits; any thread.
  [[nodiscard]] std::optional<agent_proto::FrameworkError> dispatch_worker_scoped_then(
      std::string handle, std::string worker_name, agent_proto::Json input, std::optional<std::string> run_id,
      std::shared_ptr<void> held, RequestDone done, const boost::asio::any_io_executor& executor,
      boost::asio::cancellation_slot slot) const;

  // "tool.call" with {"tool_name", "arguments"}, under the default time limit. Results and
  // failures as `request`.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> dispatch_tool_call(
      std::string handle, std::string tool_name, agent_proto::Json arguments) const;

  // ---- One-way sends. None waits.

  // Queues `envelope` on the outbox of `handle`. Fails with INTERNAL_ERROR "Extension '{handle}'
  // is not connected" (the envelope is dropped), "Failed to send envelope to extension
  // '{handle}'" (the outbox has ended), or the codec's PROTO_CODEC_ERROR "Message too large: {N}
  // bytes" (nothing is sent).
  [[nodiscard]] std::expected<void, agent_proto::FrameworkError> send_envelope_to(
      std::string_view handle, const agent_proto::OutgoingEnvelope& envelope) const;

  // Queues a "response" envelope carrying `response` under the answered request's
  // `correlation_id` (source "runtime", the current time) on the outbox of `handle`; a response
  // too large for a frame goes out as the outbox's error Response instead (connection_outbox.hpp),
  // which counts as sent. Fails with INTERNAL_ERROR "Extension '{handle}' is not connected" or
  // "Failed to write Response to extension '{handle}'" (the outbox has ended).
  [[nodiscard]] std::expected<void, agent_proto::FrameworkError> send_response_to(
      std::string_view handle, std::string correlation_id, agent_proto::ResponseMsg response) const;

  // Sends `event` as one "event" envelope (one correlation id for the whole broadcast) to every
  // extension subscribed under its topic (`agent_proto::event_topic`: the category's name, ".",
  // the event type, all lower-cased) whose connection handle `reach` keeps (an empty `reach`
  // keeps every subscriber), in the registry's order. A subscriber that cannot take it (no
  // connection, outbox ended, or given up as a slow consumer by this send) is skipped; the others
  // are not held up. `reach` is called on this thread, once per subscriber, and not kept.
  // Reports nothing.
  void broadcast_event(agent_proto::EventMsg event, const HandleFilter& reach = {}) const;

  // The tables a router's copies share (router.cpp).
  struct State;

 private:
  explicit Router(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace agent_runtime::router
