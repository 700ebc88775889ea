/*
 * Wraps a message in an outgoing envelope from the runtime source and sends it through the router
 * to one caller connection. The result is whether the router's send produced a value.
 */
#include "agent_runtime/streams/caller_stream.hpp"

#include <utility>

#include "agent_proto/message/outgoing_envelope.hpp"
#include "agent_runtime/router/router.hpp"

namespace agent_runtime::streams {

bool send_to_caller(const router::Router& router, std::string_view caller, agent_proto::Message message) {
  auto envelope = agent_proto::OutgoingEnvelope::make(router::kRuntimeSource, std::move(message));
  if (!envelope) return true;
  return router.send_envelope_to(caller, *envelope).has_value();
}

}  // namespace agent_runtime::streams
