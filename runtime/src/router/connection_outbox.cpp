#include "agent_runtime/router/connection_outbox.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/notify.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/codec_error.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_length.hpp"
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

// The frame of `envelope` for connection `handle`: a Response over the frame-size limit is
// answered by the error Response in its place (and a warning), any other envelope over it is
// refused with the codec's error.
std::expected<std::string, SendRefusal> frame_of(const OutgoingEnvelope& envelope, const std::string& handle) {
  std::string frame;
  const std::size_t n = agent_proto::codec::append_frame(envelope, frame);
  const std::uint32_t limit = agent_proto::codec::max_message_size();
  if (n <= limit) return frame;
  if (envelope.message.kind() != agent_proto::MessageKind::Response) {
    return std::unexpected(SendRefusal{SendRefusal::Kind::too_large, agent_proto::codec::buffer_frame_too_large(n)});
  }
  agent_log::warn(kRouterLogTarget, "Response too large for extension; an error answers in its place",
                  {{"extension", handle}, {"correlation_id", envelope.correlation_id}, {"size", n}, {"limit", limit}});
  frame.clear();
  agent_proto::codec::append_frame(too_large_answer(envelope, n, limit), frame);
  return frame;
}

// True when `message` is a request or a response whose frame is large, as far as the JSON values
// it carries tell: a request's method and parameters; a response's result, and its error's
// message, details and partial output. Every other kind counts as small.
bool is_large(const agent_proto::Message& message) {
  agent_proto::json::TextLength length(agent_proto::codec::kLargeFrameBytes);
  if (const auto* request = std::get_if<agent_proto::RequestMsg>(&message)) {
    return length.add_bytes(request->method.size()) || length.add(request->params);
  }
  const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
  if (response == nullptr) return false;
  if (response->result && length.add(*response->result)) return true;
  if (!response->error) return false;
  const FrameworkError& error = *response->error;
  return length.add_bytes(error.message.size()) || (error.details && length.add(*error.details)) ||
         (error.partial_output && length.add(*error.partial_output));
}

// Appends `bytes` to `to`, moving them when `to` is empty.
void append(std::string& to, std::string&& bytes) {
  if (to.empty()) {
    to = std::move(bytes);
  } else {
    to += bytes;
  }
}

}  // namespace

struct ConnectionOutbox::State {
  State(std::string connection, std::size_t limit) : handle(std::move(connection)), byte_limit(limit) {}

  // An envelope being encoded on the pool, in the order of the sends, and the frames sent after
  // it, which wait for it.
  struct Encoding {
    std::uint64_t id = 0;
    // Its frame once encoded; empty when it was refused.
    std::optional<std::string> frame;
    std::string after;
  };

  // Queues `frame` behind everything sent before it, writing it at once when nothing is ahead.
  std::expected<void, SendRefusal> queue(std::string frame);
  // Puts the outcome of encoding `id` in its place and hands the writer what no encoding holds
  // back any more. On a thread of the pool.
  void finish_encoding(std::uint64_t id, std::expected<std::string, SendRefusal> frame, const Refused& refused);

  // Moves to `frames` the encodings that are done at the front, with what waits behind them.
  // Under the lock.
  void release_encoded();
  // Ends the outbox as a slow consumer, dropping what it holds; returns the closer to call once
  // the lock is released. Under the lock.
  std::function<void()> give_up();
  // Logs that the connection was given up with `queued` bytes held and calls `closer`. Outside the
  // lock.
  void report_given_up(std::size_t queued, const std::function<void()>& closer) const;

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
  std::shared_ptr<agent_async::BlockingPool> pool;
  std::deque<Encoding> encodings;
  std::uint64_t next_encoding = 0;
  // The bytes `encodings` holds: frames encoded and frames waiting behind them.
  std::size_t encoding_bytes = 0;
  // Rung on every change the writer waits for.
  agent_async::Notify changed;
};

std::expected<void, SendRefusal> ConnectionOutbox::State::queue(std::string frame) {
  std::function<void()> close_now;
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex);
    if (closed) return std::unexpected(SendRefusal{});
    queued = frames.size() + encoding_bytes;
    if (queued == 0 && encodings.empty() && !writer_busy && direct_write) {
      const std::size_t taken = std::min(direct_write(frame), frame.size());
      if (taken == frame.size()) return {};
      frame.erase(0, taken);
    }
    // An empty outbox takes any frame the limit allows, so a small bound never refuses an answer
    // that fits a frame.
    if (queued == 0 || queued + frame.size() <= byte_limit) {
      if (!encodings.empty()) {
        // Held back until the encoding ahead of it is done: the writer is not woken.
        encoding_bytes += frame.size();
        encodings.back().after += frame;
        return {};
      }
      append(frames, std::move(frame));
      changed.notify_waiters();
      return {};
    }
    close_now = give_up();
  }
  report_given_up(queued, close_now);
  return std::unexpected(SendRefusal{});
}

void ConnectionOutbox::State::finish_encoding(std::uint64_t id, std::expected<std::string, SendRefusal> frame,
                                              const Refused& refused) {
  std::function<void()> close_now;
  std::size_t queued = 0;
  bool gave_up = false;
  {
    std::lock_guard lock(mutex);
    const auto slot =
        std::find_if(encodings.begin(), encodings.end(), [id](const Encoding& encoding) { return encoding.id == id; });
    // Gone when the connection was given up meanwhile: whatever it held was dropped.
    if (slot == encodings.end()) return;
    queued = frames.size() + encoding_bytes;
    if (!frame) {
      slot->frame.emplace();
    } else if (queued == 0 || queued + frame->size() <= byte_limit) {
      encoding_bytes += frame->size();
      slot->frame = std::move(*frame);
    } else {
      close_now = give_up();
      gave_up = true;
    }
    if (!gave_up) {
      release_encoded();
      changed.notify_waiters();
    }
  }
  if (gave_up) {
    report_given_up(queued, close_now);
    return;
  }
  if (!frame && refused && frame.error().error) refused(std::move(*frame.error().error));
}

void ConnectionOutbox::State::release_encoded() {
  while (!encodings.empty() && encodings.front().frame) {
    Encoding& front = encodings.front();
    encoding_bytes -= front.frame->size() + front.after.size();
    append(frames, std::move(*front.frame));
    append(frames, std::move(front.after));
    encodings.pop_front();
  }
}

std::function<void()> ConnectionOutbox::State::give_up() {
  closed = true;
  given_up = true;
  std::string().swap(frames);
  encodings.clear();
  encoding_bytes = 0;
  changed.notify_waiters();
  return std::move(closer);
}

void ConnectionOutbox::State::report_given_up(std::size_t queued, const std::function<void()>& close_now) const {
  agent_log::warn(kRouterLogTarget, "Disconnecting slow consumer: its outgoing queue is full",
                  {{"extension", handle}, {"queued_bytes", queued}, {"limit_bytes", byte_limit}});
  if (close_now) close_now();
}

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

void ConnectionOutbox::set_encoding_pool(std::shared_ptr<agent_async::BlockingPool> pool) {
  std::lock_guard lock(state_->mutex);
  state_->pool = std::move(pool);
}

std::expected<void, SendRefusal> ConnectionOutbox::send(const OutgoingEnvelope& envelope) {
  // Encoded outside the lock: senders on several threads encode side by side.
  auto frame = frame_of(envelope, state_->handle);
  if (!frame) return std::unexpected(std::move(frame).error());
  return state_->queue(std::move(*frame));
}

std::expected<void, SendRefusal> ConnectionOutbox::send(OutgoingEnvelope&& envelope, Refused refused) {
  if (!is_large(envelope.message)) return send(std::as_const(envelope));
  std::shared_ptr<agent_async::BlockingPool> pool;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(SendRefusal{});
    pool = state_->pool;
    if (pool) {
      id = state_->next_encoding++;
      state_->encodings.push_back(State::Encoding{id, std::nullopt, {}});
    }
  }
  if (!pool) return send(std::as_const(envelope));
  pool->post([state = state_, id, envelope = std::move(envelope), refused = std::move(refused)] {
    state->finish_encoding(id, frame_of(envelope, state->handle), refused);
  });
  return {};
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
      if (state->closed && state->encodings.empty()) co_return false;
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
  return state_->frames.size() + state_->encoding_bytes;
}

}  // namespace agent_runtime::router
