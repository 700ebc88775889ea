#pragma once

// Frames on a blocking Unix stream socket, for the benchmark programs that speak to the runtime
// or stand in for it without its connection code: connecting, writing whole byte strings, and a
// reader that takes every whole frame its buffer holds after each read, so that a peer can
// answer a batch of frames with one write.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/message/envelope.hpp"

namespace quelmo_bench {

// A stream socket connected to the Unix socket at `path`; -1 when the connection fails.
inline int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes`; false when the peer has gone.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// The frames arriving on one socket. The reader does not own the descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // Reads once (waiting for bytes when none are there) and calls `on_frame` with every whole
  // frame the buffer then holds, in order. False when the peer closed the stream or the read
  // failed; throws on a frame that is not an envelope.
  template <typename OnFrame>
  bool read_some(OnFrame&& on_frame) {
    if (!fill()) return false;
    while (std::optional<agent_proto::Envelope> envelope = take_one()) on_frame(std::move(*envelope));
    return true;
  }

  // The next envelope, reading as long as needed; none when the stream ends first.
  std::optional<agent_proto::Envelope> next() {
    while (true) {
      if (std::optional<agent_proto::Envelope> envelope = take_one()) return envelope;
      if (!fill()) return std::nullopt;
    }
  }

  // Takes the next whole frame off without decoding it, reading as long as needed; its byte
  // length (prefix included), 0 when the stream ends first.
  std::size_t skip_frame() {
    while (true) {
      if (const std::size_t whole = whole_frame_bytes(); whole > 0) {
        consumed_ += whole;
        compact();
        return whole;
      }
      if (!fill()) return 0;
    }
  }

 private:
  // One read's bytes appended to the buffer; false when the stream ended or the read failed.
  bool fill() {
    char chunk[1 << 16];
    ssize_t got = 0;
    do {
      got = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // The bytes of the first whole frame past the consumed ones; 0 when it is not whole yet.
  std::size_t whole_frame_bytes() const {
    using agent_proto::codec::kLengthPrefixBytes;
    const std::size_t start = consumed_;
    if (buffer_.size() - start < kLengthPrefixBytes) return 0;
    const std::uint32_t n = agent_proto::codec::decode_length_prefix(
        std::span<const char, kLengthPrefixBytes>(buffer_.data() + start, kLengthPrefixBytes));
    if (buffer_.size() - start - kLengthPrefixBytes < n) return 0;
    return kLengthPrefixBytes + n;
  }

  std::optional<agent_proto::Envelope> take_one() {
    const std::size_t whole = whole_frame_bytes();
    if (whole == 0) return std::nullopt;
    auto envelope = agent_proto::Envelope::read_json(
        std::string_view(buffer_).substr(consumed_ + agent_proto::codec::kLengthPrefixBytes,
                                         whole - agent_proto::codec::kLengthPrefixBytes));
    consumed_ += whole;
    compact();
    if (!envelope) throw std::runtime_error("unreadable frame: " + envelope.error().text());
    return std::move(*envelope);
  }

  // Drops the consumed bytes once they are most of the buffer, so that a long batch is not
  // moved once per frame.
  void compact() {
    if (consumed_ == buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
    } else if (consumed_ > (1U << 16) && consumed_ * 2 > buffer_.size()) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace quelmo_bench
