#pragma once

// A client of the runtime's Unix socket for the benchmarks of the real program: one blocking
// connection that registers (as a plain client, or declaring capabilities of its own), sends
// requests one at a time or many in one write, and reads the frames that come back. Every read
// gives up after a minute, so that a runtime that stops answering fails the benchmark instead of
// hanging it. Not thread-safe, except that one thread may read while another writes.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "support/frame_socket.hpp"

namespace quelmo_bench {

class FrameClient {
 public:
  // Connects to the runtime at `socket_path` and registers as the extension `id` declaring
  // `capabilities` (a JSON object). Throws std::runtime_error when the connection or the
  // registration fails.
  FrameClient(const std::filesystem::path& socket_path, std::string id,
              agent_proto::Json capabilities = agent_proto::Json::object())
      : id_(std::move(id)), fd_(connect_unix(socket_path)), reader_(fd_) {
    if (fd_ < 0) throw std::runtime_error("the client " + id_ + " could not connect");
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    agent_proto::Envelope registration;
    registration.type = "register";
    registration.correlation_id = "register-" + id_;
    registration.timestamp = "2026-01-01T00:00:00.000Z";
    registration.source = id_;
    registration.payload = agent_proto::Json{{"id", id_},
                                             {"version", "1.0"},
                                             {"capabilities", std::move(capabilities)},
                                             {"permissions", agent_proto::Json::object()}};
    std::string frame;
    if (!agent_proto::codec::encode_to_bytes(registration, frame)) {
      throw std::runtime_error("the registration of " + id_ + " does not fit a frame");
    }
    write(frame);
    std::optional<agent_proto::Envelope> ack = next();
    if (!ack || ack->type != "register_ack" || ack->correlation_id != registration.correlation_id) {
      throw std::runtime_error("the client " + id_ + " was not registered");
    }
  }
  ~FrameClient() { ::close(fd_); }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // The frame of the request `method` with `params` under the correlation id `id`; throws when it
  // does not fit a frame.
  [[nodiscard]] std::string request_frame(std::string_view method, const agent_proto::Json& params,
                                          const std::string& id) const {
    agent_proto::RequestMsg request;
    request.method = std::string(method);
    request.params = params;
    const agent_proto::OutgoingEnvelope envelope{id, "2026-01-01T00:00:00.000Z", id_,
                                                 agent_proto::Message(std::move(request))};
    std::string frame;
    if (!agent_proto::codec::encode_to_bytes(envelope, frame)) {
      throw std::runtime_error("a request does not fit a frame");
    }
    return frame;
  }

  // A correlation id not used before on this connection: `prefix` and a counter.
  std::string next_id(std::string_view prefix = "c-") { return std::string(prefix) + std::to_string(next_id_++); }

  // Sends the request `method` with `params`; its correlation id. Throws when the runtime has
  // closed the connection.
  std::string send(std::string_view method, const agent_proto::Json& params) {
    std::string id = next_id();
    write(request_frame(method, params, id));
    return id;
  }

  // Writes `bytes` (whole frames); throws when the runtime has closed the connection.
  void write(std::string_view bytes) {
    if (!write_all(fd_, bytes)) throw std::runtime_error("the runtime closed the connection of " + id_);
  }

  // The next envelope; none when the connection ended or a read waited a minute. Throws on a
  // frame that is not an envelope.
  std::optional<agent_proto::Envelope> next() { return reader_.next(); }

  // Sends one request and reads frames until its Response, which it returns; throws when the
  // connection ends first.
  agent_proto::Envelope call(std::string_view method, const agent_proto::Json& params) {
    const std::string id = send(method, params);
    while (true) {
      std::optional<agent_proto::Envelope> envelope = next();
      if (!envelope) throw std::runtime_error("no answer to " + std::string(method) + " on the connection of " + id_);
      if (envelope->correlation_id == id) return std::move(*envelope);
    }
  }

  // Ends the connection in both directions; a thread blocked in next() returns none.
  void shut_down() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  std::string id_;
  int fd_;
  FrameReader reader_;
  std::uint64_t next_id_ = 0;
};

// The "result" of a Response; none when the envelope is not a Response with a result (an error,
// or another kind of frame).
inline const agent_proto::Json* response_result(const agent_proto::Envelope& envelope) {
  if (envelope.type != "response" || !envelope.payload.is_object()) return nullptr;
  auto found = envelope.payload.find("result");
  if (found == envelope.payload.end()) return nullptr;
  return &*found;
}

}  // namespace quelmo_bench
