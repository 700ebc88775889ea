#include "agent_runtime/router/connection_outbox.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_async/notify.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/codec_error.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/message/message.hpp"
#include "router/log_target.hpp"

namespace agent_runtime::router {

using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_proto::OutgoingEnvelope;

namespace {

constexpr std::size_t kFramesOfLimitSize = 4;

// The error Response that takes the place of a Response too large to send.
OutgoingEnvelope too_large_answer(const OutgoingEnvelope& original, std::size_t size, std::uint32_t limit) {
  agent_proto::ResponseMsg response;
  Json details = Json::object();
  details["size"] = size;
  details["limit"] = limit;
  response.error = agent_proto::codec::stream_frame_too_large(size, limit).with_details(std::move(details));
  return OutgoingEnvelope{original.correlation_id, original.timestamp, original.source,
                          agent_proto::Message(std::move(response))};
}

}  // namespace

struct ConnectionOutbox::State {
  State(std::string connection, std::size_t limit) : handle(std::move(connection)), byte_limit(limit) {}

  const std::string handle;
  const std::size_t byte_limit;
  mutable std::mutex mutex;
  std::string frames;
  bool closed = false;
  bool given_up = false;
  std::function<void()> closer;
  DirectWrite direct_write;
  // True from the writer's taking of frames until it comes back for more with nothing queued:
  // while it holds bytes, a send must queue behind them.
  bool writer_busy = false;
  // Rung on every change the writer waits for.
  agent_async::Notify changed;
};

std::size_t ConnectionOutbox::default_byte_limit() {
  return kFramesOfLimitSize * (agent_proto::codec::kLengthPrefixBytes + agent_proto::codec::max_message_size());
}

ConnectionOutbox::ConnectionOutbox(std::string handle, std::size_t byte_limit)
    : state_(std::make_shared<State>(std::move(handle), byte_limit)) {}

ConnectionOutbox::~ConnectionOutbox() = default;

void ConnectionOutbox::set_closer(std::function<void()> closer) {
  std::lock_guard lock(state_->mutex);
  state_->closer = std::move(closer);
}

void ConnectionOutbox::set_direct_write(DirectWrite write) {
  std::lock_guard lock(state_->mutex);
  state_->direct_write = std::move(write);
}

std::expected<void, SendRefusal> ConnectionOutbox::send(const OutgoingEnvelope& envelope) {
  // Encoded outside the lock: senders on several threads encode side by side.
  std::string frame;
  std::size_t n = agent_proto::codec::append_frame(envelope, frame);
  const std::uint32_t limit = agent_proto::codec::max_message_size();
  if (n > limit) {
    if (envelope.message.kind() != agent_proto::MessageKind::Response) {
      return std::unexpected(SendRefusal{SendRefusal::Kind::too_large, agent_proto::codec::buffer_frame_too_large(n)});
    }
    agent_log::warn(kRouterLogTarget, "Response too large for extension; an error answers in its place",
                    {{"extension", state_->handle},
                     {"correlation_id", envelope.correlation_id},
                     {"size", n},
                     {"limit", limit}});
    frame.clear();
    n = agent_proto::codec::append_frame(too_large_answer(envelope, n, limit), frame);
  }

  std::function<void()> closer;
  std::size_t queued = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(SendRefusal{});
    queued = state_->frames.size();
    if (queued == 0 && !state_->writer_busy && state_->direct_write) {
      const std::size_t taken = std::min(state_->direct_write(frame), frame.size());
      if (taken == frame.size()) return {};
      frame.erase(0, taken);
    }
    // An empty outbox takes any frame the limit allows, so a small bound never refuses an answer
    // that fits a frame.
    if (queued == 0 || queued + frame.size() <= state_->byte_limit) {
      if (queued == 0) {
        state_->frames = std::move(frame);
      } else {
        state_->frames += frame;
      }
      state_->changed.notify_waiters();
      return {};
    }
    state_->closed = true;
    state_->given_up = true;
    std::string().swap(state_->frames);
    closer = std::move(state_->closer);
    state_->changed.notify_waiters();
  }
  agent_log::warn(kRouterLogTarget, "Disconnecting slow consumer: its outgoing queue is full",
                  {{"extension", state_->handle}, {"queued_bytes", queued}, {"limit_bytes", state_->byte_limit}});
  if (closer) closer();
  return std::unexpected(SendRefusal{});
}

void ConnectionOutbox::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  state_->changed.notify_waiters();
}

agent_async::Task<bool> ConnectionOutbox::take(std::string& frames) {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    // Listening before looking: a change between the look and the wait is not missed.
    agent_async::Notify::Listener listener = state->changed.listen();
    {
      std::lock_guard lock(state->mutex);
      if (!state->frames.empty()) {
        state->writer_busy = true;
        if (frames.empty()) {
          frames.swap(state->frames);
        } else {
          frames += state->frames;
          state->frames.clear();
        }
        co_return true;
      }
      state->writer_busy = false;
      if (state->closed) co_return false;
    }
    const bool woken = co_await listener.wait();
    if (!woken) co_return false;
  }
}

bool ConnectionOutbox::was_given_up() const {
  std::lock_guard lock(state_->mutex);
  return state_->given_up;
}

bool ConnectionOutbox::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t ConnectionOutbox::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames.size();
}

}  // namespace agent_runtime::router
