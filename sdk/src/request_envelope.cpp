/*
 * Builds the Request envelope that carries a client call. It also decides whether an incoming
 * Response belongs to that call by comparing correlation ids.
 */
#include "request_envelope.hpp"

#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "client_errors.hpp"

namespace agent_sdk::client {

std::expected<agent_proto::Envelope, agent_proto::FrameworkError> make_request_envelope(std::string method,
                                                                                        agent_proto::Json params) {
  // Every request carries kRequestTimeoutMs (30000). The client sets no timer itself.
  agent_proto::RequestMsg request_message{std::move(method), std::move(params), kRequestTimeoutMs};
  auto envelope = agent_proto::Envelope::make("client", agent_proto::Message(std::move(request_message)));
  // Only the encoder's message text is kept; its code is replaced by PROTO_CODEC_ERROR.
  if (!envelope) return std::unexpected(errors::request_not_encoded(envelope.error().message));
  return std::move(*envelope);
}

bool is_answer_to(const agent_proto::Envelope& reply, const std::string& correlation_id) {
  if (reply.correlation_id == correlation_id) return true;
  // Both ids are logged, so a skipped late answer can be matched to the request it belonged to.
  agent_log::debug("agent_sdk", "Skipping a Response to another request",
                   {{"correlation_id", reply.correlation_id}, {"expected", correlation_id}});
  return false;
}

}  // namespace agent_sdk::client
