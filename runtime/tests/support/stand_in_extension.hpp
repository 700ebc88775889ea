#pragma once

// A stand-in extension for tests of the runtime's connections: a plain blocking Unix-socket
// client on the project's frame codec, driven from the test's thread. It sends envelopes (a
// message with a fresh correlation id, or raw frame bytes), records every envelope it receives,
// and can close either direction of its socket. Every wait for the runtime is bounded by the
// socket's receive limit (kReceiveLimit), so a runtime that never answers fails the test
// instead of hanging it; no test measures time with it.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_runtime::test_support {

class StandInExtension {
 public:
  static constexpr int kReceiveLimitSeconds = 30;

  explicit StandInExtension(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    timeval limit{kReceiveLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~StandInExtension() { close(); }
  StandInExtension(const StandInExtension&) = delete;
  StandInExtension& operator=(const StandInExtension&) = delete;

  // Sends `message` from source "stand-in" under a fresh correlation id, which it returns.
  std::string send(const agent_proto::Message& message) {
    auto envelope = agent_proto::Envelope::make("stand-in", message);
    if (!envelope) throw std::runtime_error(envelope.error().text());
    send(*envelope);
    return envelope->correlation_id;
  }
  void send(const agent_proto::Envelope& envelope) {
    std::string frame;
    if (!agent_proto::codec::encode_to_bytes(envelope, frame)) throw std::runtime_error("frame too large");
    send_raw(frame);
  }
  // An envelope of kind `type` whose payload is `payload_text`, written as given.
  std::string send_payload(std::string_view type, std::string_view payload_text) {
    const std::string correlation_id = "c-" + std::to_string(++sent_);
    const std::string text = R"({"type":")" + std::string(type) + R"(","correlation_id":")" + correlation_id +
                             R"(","timestamp":"2026-01-01T00:00:00.000Z","source":"stand-in","payload":)" +
                             std::string(payload_text) + "}";
    std::string frame;
    frame.push_back(static_cast<char>(text.size() >> 24));
    frame.push_back(static_cast<char>(text.size() >> 16));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size()));
    send_raw(frame + text);
    return correlation_id;
  }
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  // The next envelope from the runtime, also kept in `received()`; none when the runtime closed
  // the stream. Fails when nothing comes within the receive limit.
  std::optional<agent_proto::Envelope> receive() {
    while (true) {
      auto decoded = agent_proto::codec::decode_from_bytes(buffer_);
      if (!decoded) throw std::runtime_error(decoded.error().text());
      if (*decoded) {
        received_.push_back(**decoded);
        return std::move(**decoded);
      }
      char chunk[16384];
      const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("nothing received: " + std::string(std::strerror(errno)));
      if (got == 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // The next envelope that is not a runtime-initiated request or event: the reply to `correlation_id`.
  std::optional<agent_proto::Envelope> receive_reply(std::string_view correlation_id) {
    while (auto envelope = receive()) {
      if (envelope->correlation_id == correlation_id) return envelope;
    }
    return std::nullopt;
  }
  const std::vector<agent_proto::Envelope>& received() const { return received_; }

  // Closes the reading direction: the runtime's later writes fail.
  void shut_reading() { ::shutdown(fd_, SHUT_RD); }
  // Closes the writing direction: the runtime reads the end of the stream.
  void shut_writing() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::vector<agent_proto::Envelope> received_;
  std::size_t sent_ = 0;
};

}  // namespace agent_runtime::test_support
