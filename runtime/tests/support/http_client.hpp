#pragma once

// A blocking HTTP/1.1 client connection for tests of the runtime's HTTP listeners: it sends
// bytes exactly as given and reads answers back (head, then a Content-Length body), so tests
// can keep a connection idle, pipeline requests or send malformed ones. Every read gives up
// after 10 s.

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace agent_runtime::test_support {

// One answer as the client read it.
struct ClientAnswer {
  std::string head;  // status line and header fields, up to the blank line
  std::string body;
  bool closed = false;  // the server closed the connection after the answer
};

// A blocking client connection to the server under test; every read gives up after 10 s.
class Client {
 public:
  // Connects to `ip` (loopback by default) at `port`; throws boost::system::system_error when
  // the connection is refused.
  explicit Client(std::uint16_t port, std::string_view ip = "127.0.0.1") : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port));
    timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Reads one answer: the head, then Content-Length bytes of body; then, when `expect_close`,
  // reads on to see the connection end.
  ClientAnswer read_answer(bool expect_close = false) {
    ClientAnswer answer;
    boost::system::error_code ec;
    std::size_t head_end = std::string::npos;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(ec)) return answer;
    }
    answer.head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    std::size_t length = 0;
    const auto field = answer.head.find("Content-Length: ");
    if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 16));
    while (pending_.size() < length) {
      if (!read_more(ec)) return answer;
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    if (expect_close) answer.closed = at_end();
    return answer;
  }

  // Whether the server closed the connection (reads nothing more).
  bool at_end() {
    boost::system::error_code ec;
    while (read_more(ec)) {
    }
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  // One read straight from the descriptor, so that the receive time limit holds (Asio's blocking
  // read waits on past it).
  bool read_more(boost::system::error_code& ec) {
    char chunk[4096];
    const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return false;
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

}  // namespace agent_runtime::test_support
