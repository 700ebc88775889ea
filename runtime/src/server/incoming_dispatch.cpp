#include "agent_runtime/server/incoming_dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task_group.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/audit/request_entry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/server/subscriber_reach.hpp"
#include "agent_runtime/streams/stream_frame.hpp"
#include "server/after_answer.hpp"
#include "server/log_target.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::Message;

// The target of the request's span.
constexpr std::string_view kRequestTarget = "agent_runtime::server";

// Whole milliseconds of `elapsed`.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Sends the answer of `request` (`result`, which took `latency_ms`) to `handle` under
// `correlation_id`, starts the request's after-answer work (`after_answer`, taken by the caller
// from the request's own parameters object) once the answer is on its way, and returns the
// recording of its audit entry, when it has one. Runs on the request's task.
std::optional<agent_async::Task<void>> deliver_answer(const std::shared_ptr<const RuntimeServer>& server,
                                                      const asio::any_io_executor& executor, const std::string& handle,
                                                      std::string correlation_id, agent_proto::RequestMsg request,
                                                      std::optional<audit::AuditCaller> caller, MethodResult result,
                                                      std::uint64_t latency_ms,
                                                      std::optional<agent_async::Task<void>> after_answer) {
  std::optional<agent_proto::FrameworkErrorCode> error_code;
  agent_proto::ResponseMsg response;
  if (result) {
    response.result = std::move(*result);
  } else {
    error_code = result.error().code;
    response.error = std::move(result).error();
  }
  auto sent = server->router().send_response_to(handle, correlation_id, std::move(response));
  if (!sent) {
    agent_log::warn(kServerLogTarget, "Failed to deliver Response to extension",
                    {{"extension", handle}, {"correlation_id", correlation_id}, {"error", sent.error().text()}});
  } else if (after_answer) {
    static_cast<void>(server->tasks().spawn(executor, "after answer", std::move(*after_answer)));
  }

  const config::RuntimeConfig& config = server->config();
  const audit::RequestAuditSettings settings{config.multi_tenant, server->default_org_id(),
                                             config.audit.summary_max_bytes};
  audit::AnsweredRequest answered{handle, std::move(request.method), std::move(request.params), error_code, latency_ms};
  auto entry = audit::request_audit_entry(settings, caller, answered);
  // Large parameters are freed on the CPU pool: freeing them costs time that grows with them.
  if (agent_proto::codec::is_large_value(answered.params)) agent_async::destroy_on(*server->cpu(), std::move(answered.params));
  if (!entry) return std::nullopt;
  return server->audit_store()->record(std::move(*entry));
}

// The end of a request whose handler has answered `result`: times it from `start`, sends the
// answer, starts the request's after-answer work and records its audit entry. Apart from the
// request's own task, so that what this holds is not kept while the handler waits; the caller
// owns every argument and awaits at once.
agent_async::Task<void> finish_request(const std::shared_ptr<const RuntimeServer>& server, const std::string& handle,
                                       std::string& correlation_id, agent_proto::RequestMsg& request,
                                       const std::optional<auth::Principal>& principal, MethodResult& result,
                                       std::chrono::steady_clock::time_point start) {
  const std::uint64_t latency_ms = whole_milliseconds(std::chrono::steady_clock::now() - start);
  std::optional<audit::AuditCaller> caller;
  if (principal) caller = audit::AuditCaller{principal->id, principal->org_id};
  const auto executor = co_await asio::this_coro::executor;
  // Keyed by the parameters object the handler saw: taken before the request moves on.
  std::optional<agent_async::Task<void>> after_answer = take_after_answer(request.params);
  auto recording = deliver_answer(server, executor, handle, std::move(correlation_id), std::move(request),
                                  std::move(caller), std::move(result), latency_ms, std::move(after_answer));
  if (recording) co_await std::move(*recording);
}

agent_async::Task<void> answer_request(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                       std::string correlation_id, agent_proto::RequestMsg request) {
  // The request is a span until its answer is sent and its audit entry recorded; the work its
  // handler starts opens its own spans under it.
  agent_log::Span span = agent_log::Span::open(
      agent_log::Level::info, kRequestTarget, "request",
      {{"method", request.method}, {"correlation_id", correlation_id}, {"extension", handle}}, agent_log::SpanContext());
  const RequestSpanMark mark(request.params, span.context());
  // The caller as it was when the request arrived: the method's scope is checked against it, and
  // the audit entry names it even when the connection has gone by the time the handler ends.
  const std::optional<auth::Principal> principal = server->principals().find(handle);
  const auto start = std::chrono::steady_clock::now();
  MethodResult result = co_await serve_request(builtin_method_table(), server, handle, request, principal);
  co_await finish_request(server, handle, correlation_id, request, principal, result, start);
}

void forward_peer_message(const RuntimeServer& server, const std::string& handle, agent_proto::PeerMsg peer) {
  const registry::Registry& registry = server.registry();
  if (registry.get_worker_provider(peer.from_node) != handle) {
    agent_log::warn(kServerLogTarget, "peer_message: sender does not provide from_node; dropping",
                    {{"from_ext", handle},
                     {"from_node", peer.from_node},
                     {"to_node", peer.to_node},
                     {"dag_id", peer.dag_id}});
    return;
  }
  const std::optional<std::string> target = registry.get_worker_provider(peer.to_node);
  if (!target) {
    agent_log::warn(kServerLogTarget, "peer_message: target worker not registered; dropping",
                    {{"from_ext", handle},
                     {"from_node", peer.from_node},
                     {"to_node", peer.to_node},
                     {"dag_id", peer.dag_id}});
    return;
  }
  auto envelope = agent_proto::OutgoingEnvelope::make(router::kRuntimeSource, Message(std::move(peer)));
  if (!envelope) {
    agent_log::warn(kServerLogTarget, "peer_message: failed to encode envelope for forward",
                    {{"error", envelope.error().text()}});
    return;
  }
  auto sent = server.router().send_envelope_to(*target, *envelope);
  if (!sent) {
    agent_log::warn(kServerLogTarget, "peer_message: failed to forward to target extension",
                    {{"target", *target}, {"error", sent.error().text()}});
  }
}

agent_proto::Json names_json(const registry::CapabilityNames& names) {
  return agent_proto::Json::object({{"tools", names.tools}, {"workers", names.workers}, {"teams", names.teams}});
}

// Adds, then removes, tools, workers and teams of the extension; each half all or nothing, a
// rejected half logged and reported as empty; the outcome always emitted as "capability_update".
// The added workers' schemas compile first, on the CPU pool when they are large; the connection's
// next message waits for the update. The caller owns `update` and awaits at once.
agent_async::Task<void> apply_capability_update(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                                const agent_proto::CapabilityUpdateMsg& update) {
  std::vector<registry::CompiledWorker> compiled;
  if (update.added) {
    auto made = co_await registry::compile_workers_on(server->cpu(), update.added->workers);
    compiled = std::move(made);
  }
  // The names one half changed, or none (logged) when it was rejected.
  const auto applied = [&handle](std::expected<registry::CapabilityNames, agent_proto::FrameworkError> outcome,
                                 std::string_view rejected_message) {
    if (outcome) return std::move(*outcome);
    agent_log::warn(kServerLogTarget, rejected_message, {{"extension", handle}, {"error", outcome.error().text()}});
    return registry::CapabilityNames{};
  };
  registry::CapabilityNames added;
  registry::CapabilityNames removed;
  registry::Registry registry = server->registry();
  if (update.added) {
    added = applied(registry.add_capabilities(handle, *update.added, std::move(compiled)),
                    "capability_update add rejected");
  }
  if (update.removed) {
    removed = applied(registry.remove_capabilities(handle, *update.removed), "capability_update remove rejected");
  }
  server->telemetry().emit_simple(
      agent_proto::EventCategory::extension, "capability_update",
      agent_proto::Json::object({{"handle", handle}, {"added", names_json(added)}, {"removed", names_json(removed)}}));
  agent_log::info(kServerLogTarget, "capability_update applied", {{"extension", handle}});
}

// The organisation a stream or an event is sent for: the caller's own in multi-tenant mode.
std::optional<std::string> sender_org(const RuntimeServer& server, const std::string& handle) {
  if (!server.config().multi_tenant) return std::nullopt;
  auto principal = server.principals().find(handle);
  if (!principal) return std::nullopt;
  return principal->org_id;
}

}  // namespace

agent_async::Task<void> dispatch_incoming(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                          const Envelope& envelope, Message message) {
  switch (message.kind()) {
    case agent_proto::MessageKind::Heartbeat:
      registry::Registry(server->registry()).heartbeat(handle);
      co_return;
    case agent_proto::MessageKind::Shutdown:
      agent_log::info(kServerLogTarget, "Extension requested shutdown",
                      {{"extension", handle}, {"reason", std::get<agent_proto::ShutdownMsg>(message).reason}});
      co_return;
    case agent_proto::MessageKind::CapabilityUpdate:
      co_await apply_capability_update(server, handle, std::get<agent_proto::CapabilityUpdateMsg>(message));
      co_return;
    case agent_proto::MessageKind::Request: {
      auto& request = std::get<agent_proto::RequestMsg>(message);
      const auto executor = co_await asio::this_coro::executor;
      static_cast<void>(server->tasks().spawn(
          executor, "request", answer_request(server, handle, envelope.correlation_id, std::move(request))));
      co_return;
    }
    case agent_proto::MessageKind::Response:
      server->router().handle_response(envelope.correlation_id, std::move(std::get<agent_proto::ResponseMsg>(message)));
      co_return;
    case agent_proto::MessageKind::StreamOpen:
    case agent_proto::MessageKind::StreamChunk:
    case agent_proto::MessageKind::StreamSteer:
    case agent_proto::MessageKind::StreamClose: {
      streams::StreamFrame frame = std::visit(
          []<class Record>(Record& record) -> streams::StreamFrame {
            if constexpr (std::is_constructible_v<streams::StreamFrame, Record&&>) {
              return streams::StreamFrame(std::move(record));
            } else {
              return streams::StreamFrame();
            }
          },
          static_cast<Message::variant&>(message));
      std::optional<std::string> org = sender_org(*server, handle);
      co_await server->streams().dispatch(std::move(frame), handle, std::move(org));
      co_return;
    }
    case agent_proto::MessageKind::Event: {
      auto& event = std::get<agent_proto::EventMsg>(message);
      // An extension's event reaches the subscribers of its own organisation.
      const std::optional<std::string> org = sender_org(*server, handle);
      server->router().broadcast_event(event, subscriber_reach(server, org.value_or(std::string())));
      server->telemetry().emit(std::move(event));
      co_return;
    }
    case agent_proto::MessageKind::PeerMessage:
      forward_peer_message(*server, handle, std::move(std::get<agent_proto::PeerMsg>(message)));
      co_return;
    default:
      agent_log::warn(kServerLogTarget, "Unhandled message type from extension",
                      {{"extension", handle}, {"msg_type", envelope.type}});
      co_return;
  }
}

}  // namespace agent_runtime::server
