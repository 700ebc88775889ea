#pragma once

// Every message a registered connection sends after its Register, on either transport, handed
// to the component it is for. The connection's read loop awaits `dispatch_incoming` for each
// message before reading the next one, so a connection's messages are handled in arrival order;
// only a Request is not finished inside the call: it runs on a task of the server of its own
// (`RuntimeServer::tasks`, on a strand of its own) that serves it through the method table,
// sends the Response and then writes the audit record. Nothing here waits for another
// connection's writer: events, forwards and responses are queued on outboxes that never wait. No failure
// ends the connection or is reported to the sender; the only answer a sender gets is the
// Response to a Request. Log lines carry the connection's handle as `extension`.
//
// By kind:
// - heartbeat: the extension is marked alive;
// - shutdown: INFO "Extension requested shutdown" (`reason`); the transport decides whether the
//   connection ends;
// - capability update: the tools, workers and teams of `added` are added (all or nothing, see
//   Registry::add_capabilities; a rejection is logged as WARN "capability_update add rejected"
//   with `error`), then those of `removed` taken away (Registry::remove_capabilities; WARN
//   "capability_update remove rejected"); always the telemetry event "capability_update"
//   (category extension, {"handle", "added": {"tools", "workers", "teams"}, "removed": {...}})
//   and INFO "capability_update applied";
// - request: the request task, below;
// - response: completes the router's pending call of the envelope's correlation id (an unmatched
//   response is dropped);
// - stream open, chunk, steer and close: the stream router, with the sender's handle and, in
//   multi-tenant mode, its organisation;
// - event: queued for every extension subscribed to it (Router::broadcast_event) that the
//   sender's organisation reaches in multi-tenant mode (`subscriber_reach`), then emitted on the
//   telemetry bus;
// - peer message: forwarded to the extension providing `to_node`, only when the sending
//   connection provides the worker `from_node` (else WARN "peer_message: sender does not provide
//   from_node; dropping"); a `to_node` nobody provides is dropped with WARN "peer_message: target
//   worker not registered; dropping" (both with `from_ext`, `from_node`, `to_node`, `dag_id`);
//   failures to build or send the forward are logged as WARN "peer_message: failed to encode
//   envelope for forward" (`error`) and "peer_message: failed to forward to target extension"
//   (`target`, `error`);
// - any other kind: WARN "Unhandled message type from extension" (`msg_type`).
//
// The request task: serves the request with `dispatch_request` over the built-in method table,
// timing it (whole milliseconds); sends the Response (the handler's value as `result`, null
// included, or its error as `error`) through the router under the request's correlation id,
// logging WARN "Failed to deliver Response to extension" (`correlation_id`, `error`) when that
// fails; then records the audit entry of `audit::request_audit_entry` (the caller's principal
// as it was when the request arrived) in the server's audit store. A slow audit store delays no
// Response. The request task is the span "request" {method, correlation_id, extension} (target
// agent_runtime::server) from its start to its end; the handler finds it through the request's
// parameters (server/request_span.hpp) and opens the spans of the work it starts under it.

#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_runtime::server {

class RuntimeServer;

// Dispatches `message`, decoded from `envelope`, sent by the connection `handle`. Never fails.
// `envelope` must stay alive until the call completes. Call from a coroutine on an io_context.
[[nodiscard]] agent_async::Task<void> dispatch_incoming(std::shared_ptr<const RuntimeServer> server,
                                                        std::string handle, const agent_proto::Envelope& envelope,
                                                        agent_proto::Message message);

}  // namespace agent_runtime::server
