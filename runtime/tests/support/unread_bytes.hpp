#pragma once

// How many of the bytes a stand-in has sent the runtime has not read yet, for a test that must
// know the runtime has taken a frame off its socket whole before it goes on: the kernel knows, and
// tells the sender of a Unix stream socket and, through /proc, the process that accepted a TCP
// connection. The runtime serves the test from the test's own process.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace agent_runtime::test_support {

inline constexpr std::size_t kUnknownUnread = std::numeric_limits<std::size_t>::max();

// What the kernel charges the Unix stream socket `fd` for the bytes written to it that its peer
// has not read yet: 0 once the peer has read everything, more than the bytes themselves before
// (each buffer counts with its overhead). kUnknownUnread when it cannot tell.
inline std::size_t unix_unread(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return kUnknownUnread;
  return static_cast<std::size_t>(queued);
}

// Bytes written to the TCP socket `fd`, connected over loopback to a listener of this process,
// that the process has not read yet: those its peer has not acknowledged, and those waiting in the
// accepted socket's receive queue (the rx_queue of its line in /proc/net/tcp, the one whose local
// port is `fd`'s remote port and whose remote port is `fd`'s local port). kUnknownUnread when it
// cannot tell.
inline std::size_t tcp_unread(int fd) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return kUnknownUnread;
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return kUnknownUnread;
  length = sizeof(remote);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return kUnknownUnread;
  const unsigned ours = ntohs(local.sin_port);
  const unsigned theirs = ntohs(remote.sin_port);
  const auto port_of = [](const std::string& address) {
    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
  };
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local_address;
    std::string remote_address;
    std::string state;
    std::string queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (port_of(local_address) != theirs || port_of(remote_address) != ours) continue;
    const std::size_t received = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return static_cast<std::size_t>(unacknowledged) + received;
  }
  return kUnknownUnread;
}

}  // namespace agent_runtime::test_support
