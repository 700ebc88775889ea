#pragma once

// What the HTTP client sends and how it behaves: one POST request with its headers and body,
// and the client's settings. The client sends nothing but POST with a body; the adapters need no
// other method. Checking a request (its URL, its header values, the plain-HTTP credential rule)
// happens when it is sent or when an event source is opened on it.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace agent_providers::http {

// One header line. Names are sent as given; values must hold no control character but tab.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  // An absolute "http" or "https" URL. User-info in it is never sent and never shown.
  std::string url;
  // Sent in this order, after "Host" and before "Content-Length".
  std::vector<Header> headers;
  std::string body;
  // True when a header carries a credential. Such a request is refused over plain "http" to a
  // host that is not loopback ("localhost", 127.0.0.0/8, ::1), so a key never crosses a network
  // in clear; loopback stays allowed for local model servers.
  bool carries_credentials = false;
};

// Limits of one client. Every call has a connect time-out (name resolution excepted: it is
// bounded by the system resolver) covering the TCP connection and the TLS handshake, and an idle
// time-out covering each wait for the server while sending and reading: a stalled service fails
// the call instead of hanging it. The client clamps each time-out to 1 ms .. 7 days.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds idle_timeout{300'000};
  // The largest whole response body `post` reads.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // The largest event an event source accepts (its data and the line being read).
  std::size_t max_event_bytes = std::size_t{16} << 20;
};

}  // namespace agent_providers::http
