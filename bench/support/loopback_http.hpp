#pragma once

// HTTP/1.1 on loopback for the benchmarks of the real program, on plain blocking sockets: a
// server that answers every request with one fixed response (a stand-in for an outside service
// the runtime calls), and a client that sends one request on a connection of its own and reads
// the status of the answer (for the runtime's own HTTP listeners). Bodies are framed by
// Content-Length only; neither side knows chunked transfer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/frame_socket.hpp"

namespace quelmo_bench {

namespace loopback_http_detail {

// The value of the header `name` (any case) in the request head `head`; none when absent.
inline std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = field.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return std::nullopt;
}

// A TCP socket on 127.0.0.1 at `port`, connected; -1 when the connection fails.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace loopback_http_detail

// Listens on 127.0.0.1 at a port the system chooses and answers every request, on every
// connection (kept alive for as long as the client keeps it), with `status` and `body` of type
// "application/json". One thread accepts and one serves each connection; destruction closes
// them all and waits for the threads. Counts the requests it has answered.
class FixedAnswerServer {
 public:
  FixedAnswerServer(unsigned status, std::string body) : body_(std::move(body)) {
    head_ = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body_.size()) + "\r\n\r\n";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the stand-in server could not listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  ~FixedAnswerServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      ::shutdown(connection.fd, SHUT_RDWR);
      if (connection.thread.joinable()) connection.thread.join();
      ::close(connection.fd);
    }
  }
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint64_t answered() const { return answered_; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
  };

  void accept_connections() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      Connection& connection = connections_.emplace_back();
      connection.fd = fd;
      connection.thread = std::thread([this, fd] { serve(fd); });
    }
  }

  // Reads requests (head, then a Content-Length body, dropped) and answers each.
  void serve(int fd) {
    std::string pending;
    char chunk[1 << 16];
    while (true) {
      std::size_t head_end = std::string::npos;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(got));
      }
      const std::string_view head = std::string_view(pending).substr(0, head_end);
      const std::optional<std::string> length = loopback_http_detail::header_value(head, "content-length");
      std::size_t left = length ? std::stoull(*length) : 0;
      const std::size_t after_head = head_end + 4;
      const std::size_t buffered = std::min(left, pending.size() - after_head);
      pending.erase(0, after_head + buffered);
      left -= buffered;
      while (left > 0) {
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, left), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        left -= static_cast<std::size_t>(got);
      }
      if (!write_all(fd, head_) || !write_all(fd, body_)) return;
      ++answered_;
    }
  }

  std::string head_;
  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> answered_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

// Sends `method` `target` with `headers` (whole "Name: value" lines without their line ends) and
// `body` to 127.0.0.1:`port` on a connection of its own, closed after the answer, and returns
// the answer's status code; none when the connection fails or no status line comes back within
// a minute. A server that answers before it has read the whole body is heard: a failed write
// still reads the answer.
inline std::optional<unsigned> http_request_status(std::uint16_t port, std::string_view method,
                                                   std::string_view target,
                                                   const std::vector<std::string>& headers, std::string_view body) {
  const int fd = loopback_http_detail::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (write_all(fd, head)) static_cast<void>(write_all(fd, body));
  std::string answer;
  char chunk[4096];
  while (answer.find("\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // "HTTP/1.1 401 Unauthorized"
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return std::nullopt;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

}  // namespace quelmo_bench
