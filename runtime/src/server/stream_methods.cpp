/*
 * Handles stream subscriptions. stream_subscribe checks both parameters and the caller's
 * organisation, opens a frame queue on the stream router, and parks forward_frames to start once
 * the answer is queued. The client therefore receives its subscription id before any frame.
 * forward_frames then owns the queue and a router copy, relaying until a close frame, the queue's
 * end, cancellation or a failed send.
 */
#include "server/stream_methods.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "agent_proto/message/outgoing_envelope.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/after_answer.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

agent_async::Task<MethodResult> stream_subscribe(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                 const auth::Principal& caller, const std::string& handle) {
  const RequestParams reader(params);
  const auto source_id = reader.text("source_id");
  // A missing parameter is reported with the InternalError code, not a malformed-message code.
  if (!source_id) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "stream.subscribe missing 'source_id'"));
  }
  const auto subscription_id = reader.text("subscription_id");
  if (!subscription_id) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::InternalError, "stream.subscribe missing 'subscription_id'"));
  }
  auto org = caller_tenant_filter(server->config().multi_tenant, caller, std::nullopt);
  if (!org) co_return std::unexpected(std::move(org).error());

  // The frame queue is moved into forward_frames below; this handler keeps no hold on it.
  streams::FrameReceiver frames =
      co_await server->streams().subscribe(std::string(*source_id), handle, std::move(*org));
  std::string id(*subscription_id);
  // forward_frames receives id by copy here, before id is moved into the answer; reversing the
  // order would relay under an empty id.
  park_after_answer(params, forward_frames(server->router(), handle, id, std::move(frames)));
  co_return Json{{"subscription_id", std::move(id)}};
}

agent_async::Task<void> forward_frames(router::Router router, std::string handle, std::string subscription_id,
                                       streams::FrameReceiver frames) {
  for (;;) {
    co_await frames.wait();
    auto frame = frames.try_recv();
    if (!frame) {
      // Any receive error other than an empty queue, such as the queue having ended, stops the
      // relay.
      if (frame.error() != agent_async::QueueRecvError::empty) co_return;
      // The wait also ends, with nothing queued, when the task is cancelled.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      continue;
    }
    const bool last = frame->is_close();
    agent_proto::Message message = std::visit(
        [&subscription_id]<class Record>(Record& record) -> agent_proto::Message {
          record.stream_id = subscription_id;
          return agent_proto::Message(std::move(record));
        },
        static_cast<streams::StreamFrame::variant&>(*frame));
    auto envelope = agent_proto::OutgoingEnvelope::make(router::kRuntimeSource, std::move(message));
    if (envelope) {
      // A frame too large to send is lost; any other failure means the connection has gone.
      auto sent = router.send_envelope_to(handle, *envelope);
      // A codec error is the only send failure that keeps the relay going.
      if (!sent && sent.error().code != FrameworkErrorCode::ProtoCodecError) co_return;
    }
    // The close frame is sent, or tried, before the relay ends.
    if (last) co_return;
  }
}

}  // namespace agent_runtime::server::methods
