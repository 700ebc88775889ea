/*
 * Lets a plain HTTP health check be answered on the WebSocket port. is_health_probe only peeks at
 * the socket, so a connection that is not a probe reaches the WebSocket handshake with every byte
 * still unread. serve_health_probe then reads the request head, builds a JSON body from the
 * server's counters and registry, writes a single HTTP/1.1 response and closes. Socket errors
 * arrive as tuples and end the probe silently, with no exception.
 */
#include "ws/health_probe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/version/protocol_version.hpp"
#include "agent_runtime/server/connection_handshake.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kProbeTuple = asio::as_tuple(asio::use_awaitable);

// The pause between two peeks at a request line that has not arrived whole.
constexpr std::chrono::milliseconds kPeekPause{5};
// The most one read of a probe's request takes.
constexpr std::size_t kProbeReadChunk = 1024;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Folds only A-Z, with no locale, so bytes above ASCII compare exactly.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool starts_with_ignore_case(std::string_view bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  // The size check above keeps this three-iterator std::equal inside `bytes`.
  return std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
}

std::string build_health_body(const server::RuntimeServer& server) {
  agent_proto::Json extensions = agent_proto::Json::array();
  for (std::string& id : server.registry().list_extensions()) extensions.push_back(std::move(id));
  agent_proto::Json document = agent_proto::Json::object();
  document["active_dags"] = server.active_dags();
  document["extensions"] = std::move(extensions);
  document["minimum_supported_version"] = agent_proto::version::kMinimumSupportedVersion;
  document["protocol_version"] = agent_proto::version::kProtocolVersion;
  document["runtime_version"] = server::kRuntimeVersion;
  document["uptime_s"] = server.uptime_seconds();
  return agent_proto::json::dump(document);
}

std::string health_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

agent_async::Task<bool> is_health_probe(tcp::socket& socket) {
  std::array<char, kProbePeekBytes> peeked{};
  asio::steady_timer pause(socket.get_executor());
  for (int attempt = 1;; ++attempt) {
    auto [error, n] = co_await socket.async_receive(asio::buffer(peeked), tcp::socket::message_peek, kProbeTuple);
    // Zero bytes means the peer closed before sending anything.
    if (error || n == 0) co_return false;
    const std::string_view bytes(peeked.data(), n);
    const std::size_t line_feed = bytes.find('\n');
    if (line_feed != std::string_view::npos) {
      // Only the prefix is compared, so "get /HEALTH HTTP/1.1" matches, and so does "GET
      // /healthz".
      co_return starts_with_ignore_case(bytes.substr(0, line_feed), kHealthProbePrefix);
    }
    // A full buffer with no line feed cannot grow on a later peek, so its contents decide now.
    if (n == peeked.size()) co_return starts_with_ignore_case(bytes, kHealthProbePrefix);
    // The rest of the line may be in the next segment: a peek now would see the same bytes.
    pause.expires_after(kPeekPause);
    // A failed or cancelled wait is ignored; the attempt count still bounds the loop, at about ten
    // 5 ms pauses in all.
    auto [paused] = co_await pause.async_wait(kProbeTuple);
    static_cast<void>(paused);
    if (attempt >= kProbePeekAttempts) co_return false;
  }
}

agent_async::Task<void> serve_health_probe(std::shared_ptr<const server::RuntimeServer> server, tcp::socket socket) {
  std::string request;
  request.reserve(256);
  std::array<char, kProbeReadChunk> chunk{};
  while (request.find(kEndOfHead) == std::string::npos) {
    // Example: at 8000 bytes the room is min(1024, 8193 - 8000) = 193; once 8193 bytes have been
    // read, the request is dropped unanswered.
    if (request.size() > kProbeRequestLimit) co_return;
    // Never more than one byte past the limit: that byte is enough to refuse the request.
    const std::size_t room = std::min(chunk.size(), kProbeRequestLimit + 1 - request.size());
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kProbeTuple);
    // End of stream means the peer has finished sending, so it is answered with what has arrived.
    if (error == asio::error::eof) break;
    if (error) co_return;
    request.append(chunk.data(), n);
  }
  // Built after the request is read, so the body reflects the server at answer time.
  const std::string response = health_response(build_health_body(*server));
  auto [written, ignored_bytes] = co_await asio::async_write(socket, asio::buffer(response), kProbeTuple);
  static_cast<void>(written);
  static_cast<void>(ignored_bytes);
  boost::system::error_code ignored;
  // Shutting the send side before closing lets the peer see an orderly end right after the
  // response.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace agent_runtime::ws
