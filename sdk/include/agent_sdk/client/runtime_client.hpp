#pragma once

// `RuntimeClient`: one client connection to a running runtime, over its Unix-domain socket or a
// plain WebSocket ("ws://"). Connecting registers the client (nothing declared) and starts two
// transport tasks that move envelopes between the connection and two bounded queues of 256;
// the client itself only writes to the one and reads from the other. Requests go one at a time:
// each waits for the Response to its own envelope, skipping heartbeats and events. There is no
// close operation: dropping the client ends both tasks (the WebSocket writer first sends Close).
// The client neither retries nor applies a time limit to a request; the runtime applies the
// "timeout_ms" that every request carries. It has no TLS: a "wss://" target is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"

namespace agent_sdk::client {

// The version the client reports in its Register message, as its own and as its library's.
inline constexpr std::string_view kClientVersion = "0.1.6";
// The "timeout_ms" of every request.
inline constexpr std::uint64_t kRequestTimeoutMs = 30000;
// The capacity of each of the client's two queues.
inline constexpr std::size_t kQueueCapacity = 256;

// The two ends of a connection that the client keeps once the transport tasks run.
struct ClientQueues {
  agent_async::QueueSender<agent_proto::Envelope> outgoing;
  agent_async::QueueReceiver<agent_proto::Envelope> incoming;
};

class RuntimeClient;
using ConnectResult = std::expected<RuntimeClient, agent_proto::FrameworkError>;
using RequestResult = std::expected<agent_proto::Json, agent_proto::FrameworkError>;

class RuntimeClient {
 public:
  RuntimeClient(RuntimeClient&&) noexcept = default;
  RuntimeClient& operator=(RuntimeClient&&) noexcept = default;
  RuntimeClient(const RuntimeClient&) = delete;
  RuntimeClient& operator=(const RuntimeClient&) = delete;
  ~RuntimeClient() = default;

  // connect()
  //
  // `connect_with_api_key` without a key: the Register message carries no "api_key".
  [[nodiscard]] static agent_async::Task<ConnectResult> connect(std::string target);

  // connect_with_api_key()
  //
  // Connects to `target` and registers. A target beginning with "ws://" (or "wss://"), compared
  // byte for byte, is a WebSocket URL; any other text, whole, is a Unix-domain socket path. The
  // socket is connected once; the WebSocket's TCP connection and upgrade together give up after
  // 30 s. A present `api_key` goes into the Register message; over "ws://" to a host that is not
  // loopback a warning is logged first (the key travels in clear), the key itself never.
  // Errors:
  // - INTERNAL_ERROR "Failed to connect to runtime at '{target}': {reason}" when the socket or
  //   the WebSocket cannot be opened (a "wss://" target always: "TLS is not supported");
  // - PROTO_CODEC_ERROR "Failed to encode Register: {reason}" when the Register envelope cannot
  //   be made; INTERNAL_ERROR "Writer task closed before Register could be sent";
  //   PROTO_CODEC_ERROR "Reader task closed before RegisterAck arrived";
  //   PROTO_MALFORMED_MESSAGE "Failed to parse RegisterAck: {reason}";
  //   PROTO_MALFORMED_MESSAGE "Expected RegisterAck after Register" for any other first message;
  // - the error of a Response that the runtime sends in place of the RegisterAck, unchanged
  //   (PROTO_MALFORMED_MESSAGE "RegisterAck replaced with Response but no error body" when it
  //   has none).
  // After a failure the transport tasks end by themselves. Runs on the awaiting coroutine's
  // executor; the transport tasks run on a strand of it.
  [[nodiscard]] static agent_async::Task<ConnectResult> connect_with_api_key(std::string target,
                                                                            std::optional<std::string> api_key);

  // request()
  //
  // Sends `method` with `params` and "timeout_ms" 30000 and returns the "result" of its
  // Response (JSON null when it has none), or the Response's error unchanged. While waiting,
  // heartbeats and events are dropped, and so is a Response to another request (a late answer
  // to an earlier one), which is logged at debug level. Errors:
  // - PROTO_CODEC_ERROR "Failed to create envelope: {reason}";
  // - INTERNAL_ERROR "Runtime connection closed while sending request" once the writer is gone;
  // - PROTO_CODEC_ERROR "Runtime connection closed before response arrived" once the reader is
  //   gone and everything it queued has been read;
  // - PROTO_MALFORMED_MESSAGE "Failed to parse response: {reason}" for an envelope that is no
  //   message, "Expected Response message" for a message of another kind; that envelope is
  //   consumed and the client stays usable.
  // One request at a time; the caller awaits at once.
  [[nodiscard]] agent_async::Task<RequestResult> request(std::string method, agent_proto::Json params);

  // ---- Named requests: each sends one method with an object of parameters; an optional
  // argument's key is written only when it has a value.

  // "schedule.list" {source?, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> schedule_list(std::optional<std::string> source,
                                                               std::optional<std::string> tenant_id);
  // "schedule.trigger" {name, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> schedule_trigger(std::string name,
                                                                  std::optional<std::string> tenant_id);
  // "webhook.list" {source?, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> webhook_list(std::optional<std::string> source,
                                                              std::optional<std::string> tenant_id);
  // "event.subscribe_list" {tenant_id?, name?, limit?}
  [[nodiscard]] agent_async::Task<RequestResult> event_subscribe_list(std::optional<std::string> tenant_id,
                                                                      std::optional<std::string> name,
                                                                      std::optional<std::uint64_t> limit);
  // "event.subscribers_active" {name}
  [[nodiscard]] agent_async::Task<RequestResult> event_subscribers_active(std::string name);
  // "event.publish" {name, payload, idempotency_key?, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> publish_event(std::string name, agent_proto::Json payload,
                                                               std::optional<std::string> idempotency_key,
                                                               std::optional<std::string> tenant_id);
  // "conversation.list_active" {tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> conversation_list(std::optional<std::string> tenant_id);
  // "conversation.describe" {name, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> conversation_describe(std::string name,
                                                                       std::optional<std::string> tenant_id);
  // "conversation.terminate" {name, tenant_id?}
  [[nodiscard]] agent_async::Task<RequestResult> conversation_terminate(std::string name,
                                                                        std::optional<std::string> tenant_id);
  // "provider.list_models" {}
  [[nodiscard]] agent_async::Task<RequestResult> list_models();
  // "registry.team_visualize" {team, format}
  [[nodiscard]] agent_async::Task<RequestResult> visualize_team(std::string team, std::string format);

  // The id sent in the Register message: "agent-cli-client-" and 8 lowercase hexadecimal digits.
  [[nodiscard]] const std::string& client_id() const noexcept { return client_id_; }
  // The connection handle of the RegisterAck.
  [[nodiscard]] const std::string& handle() const noexcept { return handle_; }

 private:
  // Registers over `queues`, whose transport tasks already run: the part of connecting after
  // the connection is open, with the errors listed under connect_with_api_key().
  [[nodiscard]] static agent_async::Task<ConnectResult> finish_handshake(ClientQueues queues,
                                                                        std::optional<std::string> api_key);

  RuntimeClient(ClientQueues queues, std::string client_id, std::string handle)
      : queues_(std::move(queues)), client_id_(std::move(client_id)), handle_(std::move(handle)) {}

  ClientQueues queues_;
  std::string client_id_;
  std::string handle_;
};

}  // namespace agent_sdk::client
