#pragma once

// The plain health probe of the WebSocket port: a connection on a listener without TLS whose
// first request line begins with "GET /health" (ASCII letters in any case) is answered with a
// small JSON document over HTTP/1.1 and closed, so that a plain HTTP health check works against
// the WebSocket port. Detection only peeks: every byte stays in the socket for the WebSocket
// handshake when the connection is no probe. Neither step has a time limit of its own: a peer
// that stalls holds only its own task. Nothing is logged for a probe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "agent_async/task.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::ws {

// The prefix of a probe's request line.
inline constexpr std::string_view kHealthProbePrefix = "GET /health";
// The bytes detection peeks at, at most, and the number of peeks it makes before it gives up on
// a request line that keeps arriving in pieces.
inline constexpr std::size_t kProbePeekBytes = 256;
inline constexpr int kProbePeekAttempts = 10;
// The most a probe's request may hold without the blank line that ends its head.
inline constexpr std::size_t kProbeRequestLimit = 8192;

// Whether `bytes` begins with `prefix` when ASCII letters are compared without regard to case
// (A-Z equal a-z; every other byte must match exactly). A sequence shorter than the prefix does
// not match; the empty prefix always matches. Pure.
[[nodiscard]] bool starts_with_ignore_case(std::string_view bytes, std::string_view prefix);

// The health document of `server`, as compact JSON with its keys in this order: "active_dags"
// (RuntimeServer::active_dags), "extensions" (the ids the registered extensions gave in their
// Register, in the registry's order), "minimum_supported_version" and "protocol_version" ("0.1"),
// "runtime_version" ("0.1.6"), "uptime_s" (RuntimeServer::uptime_seconds). Reads counters and the
// registry's concurrent map; holds no lock of its own. Never fails.
[[nodiscard]] std::string build_health_body(const server::RuntimeServer& server);

// "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {length of body}\r\n
// Connection: close\r\n\r\n{body}". Pure.
[[nodiscard]] std::string health_response(std::string_view body);

// Whether the connection on `socket` is a health probe, found without consuming a byte: peeks at
// up to kProbePeekBytes, waiting until the peer has sent something or closed. With a line feed
// among them, the bytes before the first one decide; with a full buffer and no line feed, the
// whole buffer decides; either way it is a probe exactly when they start with kHealthProbePrefix
// (starts_with_ignore_case). A shorter partial line is peeked at again after a 5 ms pause, up to
// kProbePeekAttempts peeks in all; a request line still incomplete after them is no probe, and
// neither is a peer that closed or a socket that failed. Run it on the socket's strand; `socket`
// must outlive the call.
[[nodiscard]] agent_async::Task<bool> is_health_probe(boost::asio::ip::tcp::socket& socket);

// Answers the probe on `socket`: reads the request in chunks of up to 1024 bytes until its head's
// blank line ("\r\n\r\n") has arrived or the peer has finished sending, then writes
// health_response(build_health_body(server)) (the document as it is at that moment), shuts the
// sending direction and closes. A read that fails, or a request of more than
// kProbeRequestLimit bytes without the blank line, closes the connection without an answer; at
// most kProbeRequestLimit + 1 bytes are read. Write and shutdown errors are ignored. Run it on
// the socket's strand.
[[nodiscard]] agent_async::Task<void> serve_health_probe(std::shared_ptr<const server::RuntimeServer> server,
                                                         boost::asio::ip::tcp::socket socket);

}  // namespace agent_runtime::ws
