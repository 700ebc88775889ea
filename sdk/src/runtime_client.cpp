/*
 * Implements connecting and requesting for RuntimeClient. Connecting picks the transport from the
 * target text and opens it with its transport tasks running. finish_handshake then sends a
 * Register and reads the first incoming envelope, which must be a RegisterAck; only then is a
 * client built from the queues, the new id and the ack's handle. request() sends one Request and
 * reads the incoming queue until the Response with the same correlation id. The named requests
 * only build an object of parameters and pass it to request().
 */
#include "agent_sdk/client/runtime_client.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/version/protocol_version.hpp"
#include "client_errors.hpp"
#include "client_target.hpp"
#include "transport_queues.hpp"
#include "uds_transport.hpp"
#include "ws_transport.hpp"

namespace agent_sdk::client {

namespace {

using agent_proto::Envelope;
using agent_proto::Json;
using agent_proto::Message;

// The client id is this prefix plus the first 8 hex digits of a fresh UUID v4. For example, digits
// starting "3f9a0c1e" give "agent-cli-client-3f9a0c1e".
constexpr std::string_view kClientIdPrefix = "agent-cli-client-";
constexpr std::size_t kClientIdDigits = 8;

// The id also serves as the Register's own id. kClientVersion is reported both as the client
// version and as the process library version. api_key stays empty when none was given, so
// connect() sends no key.
agent_proto::RegisterMsg register_message(const std::string& client_id, std::optional<std::string> api_key) {
  agent_proto::RegisterMsg message;
  message.id = client_id;
  message.version = std::string(kClientVersion);
  message.protocol_version = std::string(agent_proto::version::kProtocolVersion);
  message.api_key = std::move(api_key);
  // getpid() is narrowed to 32 bits for the process info.
  message.process_info = agent_proto::ProcessInfo{static_cast<std::uint32_t>(::getpid()), "cpp",
                                                  std::string(kClientVersion)};
  return message;
}

// Opens the connection that `target` names and starts its transport tasks.
agent_async::Task<std::expected<ClientQueues, std::string>> open_transport(std::string target, bool sends_api_key) {
  // Only the WebSocket connect is told whether a key will be sent; the Unix socket connect takes
  // just the path.
  if (transport_for(target) == TransportKind::websocket) co_return co_await connect_ws(std::move(target), sends_api_key);
  co_return co_await connect_uds(std::move(target));
}

// Writes `key` only when `value` holds a string, so an absent argument leaves no key at all rather
// than a JSON null.
void put_optional(Json& params, const char* key, const std::optional<std::string>& value) {
  if (value) params[key] = *value;
}

}  // namespace

agent_async::Task<ConnectResult> RuntimeClient::connect(std::string target) {
  co_return co_await connect_with_api_key(std::move(target), std::nullopt);
}

agent_async::Task<ConnectResult> RuntimeClient::connect_with_api_key(std::string target,
                                                                    std::optional<std::string> api_key) {
  // Only the presence of a key reaches the transport; the key itself travels later, inside the
  // Register message.
  auto queues = co_await open_transport(target, api_key.has_value());
  // The transport reports failure as plain text, which is wrapped together with the target into
  // INTERNAL_ERROR.
  if (!queues) co_return std::unexpected(errors::connect_failed(target, queues.error()));
  co_return co_await finish_handshake(std::move(*queues), std::move(api_key));
}

agent_async::Task<ConnectResult> RuntimeClient::finish_handshake(ClientQueues queues,
                                                                 std::optional<std::string> api_key) {
  auto digits = agent_proto::id::new_uuid_v4_hex();
  // A failure to produce random digits is returned as the id generator's own error, not one of the
  // client errors.
  if (!digits) co_return std::unexpected(std::move(digits).error());
  std::string client_id = std::string(kClientIdPrefix) + digits->substr(0, kClientIdDigits);

  // The Register envelope names the client itself as its source.
  auto envelope = Envelope::make(client_id, Message(register_message(client_id, std::move(api_key))));
  // Only the encoder's message text is kept, under PROTO_CODEC_ERROR.
  if (!envelope) co_return std::unexpected(errors::register_not_encoded(envelope.error().message));
  const bool sent = co_await queues.outgoing.send(std::move(*envelope));
  // A false send means the writer task has stopped before Register could leave.
  if (!sent) co_return std::unexpected(errors::writer_closed_before_register());

  // The first envelope after Register decides the outcome. Unlike in request(), heartbeats and
  // events are not skipped here, so any of them fails the connect as an unexpected message.
  auto reply = co_await next_envelope(queues.incoming);
  if (!reply) co_return std::unexpected(errors::reader_closed_before_ack());
  auto message = reply->to_message();
  if (!message) co_return std::unexpected(errors::ack_not_parsed(message.error().text()));
  if (auto* ack = std::get_if<agent_proto::RegisterAckMsg>(&*message)) {
    // The queues move into the client, and the ack's handle is kept for handle().
    co_return RuntimeClient(std::move(queues), std::move(client_id), std::move(ack->handle));
  }
  // The runtime refuses a registration (a failed authentication, say) with a Response in place
  // of the RegisterAck.
  if (auto* response = std::get_if<agent_proto::ResponseMsg>(&*message)) {
    // The runtime's refusal reaches the caller as the runtime sent it.
    if (response->error) co_return std::unexpected(std::move(*response->error));
    co_return std::unexpected(errors::ack_replaced_without_error());
  }
  co_return std::unexpected(errors::expected_register_ack());
}

agent_async::Task<RequestResult> RuntimeClient::request(std::string method, Json params) {
  // With no client-side timer, the wait below lasts until a matching Response arrives or the
  // connection closes.
  agent_proto::RequestMsg request_message{std::move(method), std::move(params), kRequestTimeoutMs};
  auto envelope = Envelope::make("client", Message(std::move(request_message)));
  if (!envelope) co_return std::unexpected(errors::request_not_encoded(envelope.error().message));
  // The id is copied before the envelope is moved into the queue, because matching needs it
  // afterwards.
  const std::string correlation_id = envelope->correlation_id;
  const bool sent = co_await queues_.outgoing.send(std::move(*envelope));
  if (!sent) co_return std::unexpected(errors::closed_while_sending());

  while (true) {
    auto reply = co_await next_envelope(queues_.incoming);
    // next_envelope gives nothing once the reader is gone and its queue has been drained.
    if (!reply) co_return std::unexpected(errors::closed_before_response());
    auto message = reply->to_message();
    // The unreadable envelope is already off the queue, so only this request fails and the next
    // request starts with the following envelope.
    if (!message) co_return std::unexpected(errors::response_not_parsed(message.error().text()));
    const auto kind = message->kind();
    // Heartbeats and events that arrive meanwhile are discarded, not kept for anyone else.
    if (kind == agent_proto::MessageKind::Heartbeat || kind == agent_proto::MessageKind::Event) continue;
    auto* response = std::get_if<agent_proto::ResponseMsg>(&*message);
    // Any other message kind fails this request, but the client stays usable.
    if (response == nullptr) co_return std::unexpected(errors::expected_response());
    // The runtime echoes the request's id; another id is a late answer to an earlier request
    // that already failed here, and taking it would answer this request wrongly.
    if (reply->correlation_id != correlation_id) {
      agent_log::debug("agent_sdk", "Skipping a Response to another request",
                       {{"correlation_id", reply->correlation_id}, {"expected", correlation_id}});
      continue;
    }
    // An error takes precedence over any result in the same Response.
    if (response->error) co_return std::unexpected(std::move(*response->error));
    // A missing result becomes JSON null, so callers cannot tell it from an explicit null result.
    co_return std::move(response->result).value_or(Json(nullptr));
  }
}

agent_async::Task<RequestResult> RuntimeClient::schedule_list(std::optional<std::string> source,
                                                              std::optional<std::string> tenant_id) {
  // Starting from an empty object means a call with no arguments still sends {} rather than null.
  Json params = Json::object();
  put_optional(params, "source", source);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("schedule.list", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::schedule_trigger(std::string name,
                                                                 std::optional<std::string> tenant_id) {
  Json params = Json::object();
  // name is required and always written, even when empty.
  params["name"] = std::move(name);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("schedule.trigger", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::webhook_list(std::optional<std::string> source,
                                                             std::optional<std::string> tenant_id) {
  Json params = Json::object();
  put_optional(params, "source", source);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("webhook.list", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::event_subscribe_list(std::optional<std::string> tenant_id,
                                                                     std::optional<std::string> name,
                                                                     std::optional<std::uint64_t> limit) {
  Json params = Json::object();
  put_optional(params, "tenant_id", tenant_id);
  put_optional(params, "name", name);
  // limit is a number, so it is written directly; put_optional takes only strings.
  if (limit) params["limit"] = *limit;
  co_return co_await request("event.subscribe_list", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::event_subscribers_active(std::string name) {
  Json params = Json::object();
  params["name"] = std::move(name);
  co_return co_await request("event.subscribers_active", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::publish_event(std::string name, Json payload,
                                                              std::optional<std::string> idempotency_key,
                                                              std::optional<std::string> tenant_id) {
  Json params = Json::object();
  params["name"] = std::move(name);
  // payload is inserted as given and may be any JSON value.
  params["payload"] = std::move(payload);
  put_optional(params, "idempotency_key", idempotency_key);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("event.publish", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::conversation_list(std::optional<std::string> tenant_id) {
  Json params = Json::object();
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("conversation.list_active", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::conversation_describe(std::string name,
                                                                      std::optional<std::string> tenant_id) {
  Json params = Json::object();
  params["name"] = std::move(name);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("conversation.describe", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::conversation_terminate(std::string name,
                                                                       std::optional<std::string> tenant_id) {
  Json params = Json::object();
  params["name"] = std::move(name);
  put_optional(params, "tenant_id", tenant_id);
  co_return co_await request("conversation.terminate", std::move(params));
}

agent_async::Task<RequestResult> RuntimeClient::list_models() {
  // The parameters are an empty object, not null.
  co_return co_await request("provider.list_models", Json::object());
}

agent_async::Task<RequestResult> RuntimeClient::visualize_team(std::string team, std::string format) {
  Json params = Json::object();
  params["team"] = std::move(team);
  params["format"] = std::move(format);
  co_return co_await request("registry.team_visualize", std::move(params));
}

}  // namespace agent_sdk::client
