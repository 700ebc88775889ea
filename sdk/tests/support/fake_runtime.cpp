/*
 * Provides FakeRuntime, a scripted runtime for the client tests, and the helpers that build
 * runtime envelopes. It listens on a Unix socket in a fresh temporary directory and on a
 * system-chosen TCP port of 127.0.0.1. One accept thread per listener starts a thread for each
 * connection. That thread decodes length-prefixed frames (one per binary message on the
 * WebSocket), records each envelope and carries out the actions the script returns, sending bytes
 * or closing. mutex_ guards the recorded envelopes, the open connection fds and the connection
 * threads, which the destructor shuts down and joins before removing the directory.
 */
#include "support/fake_runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"

namespace agent_sdk::test_support {

namespace {

namespace websocket = boost::beast::websocket;
using agent_proto::Envelope;
using agent_proto::Json;
using agent_proto::Message;

// Writes all of `bytes`, retrying on EINTR and after short writes. MSG_NOSIGNAL keeps a peer that
// has closed from raising SIGPIPE. An error or a zero-byte write stops without reporting.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// mkdtemp replaces the XXXXXX in place, so `pattern` becomes the created directory's path.
std::filesystem::path make_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-fake-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

}  // namespace

// The two listening fds and the threads that accept on them.
struct FakeRuntime::Listeners {
  int unix_fd = -1;
  int tcp_fd = -1;
  std::thread unix_thread;
  std::thread tcp_thread;
};

// A send action carries the envelope already framed, so the serving loops write its bytes as they
// are.
FakeAction FakeAction::send(const Envelope& envelope) { return bytes(frame_of(envelope)); }

// The envelope's JSON text preceded by the prefix from encode_length_prefix, the layout
// decode_from_bytes reads back.
std::string frame_of(const Envelope& envelope) {
  std::string text;
  envelope.write_json(text);
  const auto prefix = agent_proto::codec::encode_length_prefix(static_cast<std::uint32_t>(text.size()));
  return std::string(prefix.data(), prefix.size()) + text;
}

// Every runtime envelope has source "runtime" and the same fixed timestamp; the type and payload
// come from the message.
Envelope runtime_envelope(const Message& message, std::string correlation_id) {
  auto typed = message.to_type_and_payload();
  return Envelope{std::move(typed.type), std::move(correlation_id), "2026-01-01T00:00:00.000Z", "runtime",
                  std::move(typed.payload)};
}

// Answers under the register's correlation id with the handle "fake-handle" and the versions the
// tests check.
Envelope register_ack_to(const Envelope& register_envelope) {
  agent_proto::RegisterAckMsg ack;
  ack.handle = "fake-handle";
  ack.runtime_version = "0.1.6";
  ack.runtime_protocol_version = "0.1";
  ack.minimum_supported_version = "0.1";
  return runtime_envelope(Message(std::move(ack)), register_envelope.correlation_id);
}

Envelope result_to(const Envelope& request, Json result) {
  agent_proto::ResponseMsg response;
  response.result = std::move(result);
  return runtime_envelope(Message(std::move(response)), request.correlation_id);
}

Envelope error_to(const Envelope& request, agent_proto::FrameworkError error) {
  agent_proto::ResponseMsg response;
  response.error = std::move(error);
  return runtime_envelope(Message(std::move(response)), request.correlation_id);
}

// Gives an empty string for an envelope that is not a request or has no string "method", so
// canned_answers then looks up "".
std::string method_of(const Envelope& envelope) {
  if (envelope.type != "request" || !envelope.payload.is_object()) return {};
  const auto method = envelope.payload.find("method");
  if (method == envelope.payload.end() || !method->is_string()) return {};
  return method->get<std::string>();
}

// Acknowledges each register envelope and ignores every type other than request. A request gets
// the canned result for its method, or a RegistryNotFound error naming the method when none is
// listed.
FakeScript canned_answers(std::map<std::string, Json> results) {
  return [results = std::move(results)](const Envelope& received) -> std::vector<FakeAction> {
    if (received.type == "register") return {FakeAction::send(register_ack_to(received))};
    if (received.type != "request") return {};
    const std::string method = method_of(received);
    const auto found = results.find(method);
    if (found == results.end()) {
      return {FakeAction::send(error_to(
          received, agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::RegistryNotFound,
                                                "no canned answer for '" + method + "'")))};
    }
    return {FakeAction::send(result_to(received, found->second))};
  };
}

// Both listeners are bound and listening before their threads start, so socket_path and ws_port
// are usable as soon as construction returns. A bind or listen failure throws.
FakeRuntime::FakeRuntime(FakeScript script)
    : script_(std::move(script)), directory_(make_directory()), listeners_(std::make_unique<Listeners>()) {
  socket_path_ = directory_ / "runtime.sock";

  listeners_->unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  // strncpy stops one byte short of sun_path, so the zeroed last byte always ends the path.
  std::strncpy(unix_address.sun_path, socket_path_.c_str(), sizeof(unix_address.sun_path) - 1);
  if (::bind(listeners_->unix_fd, reinterpret_cast<const sockaddr*>(&unix_address), sizeof(unix_address)) != 0 ||
      ::listen(listeners_->unix_fd, 64) != 0) {
    throw std::runtime_error("fake runtime: cannot listen on its socket");
  }

  listeners_->tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in tcp_address{};
  tcp_address.sin_family = AF_INET;
  tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back into ws_port_.
  tcp_address.sin_port = 0;
  socklen_t length = sizeof(tcp_address);
  if (::bind(listeners_->tcp_fd, reinterpret_cast<const sockaddr*>(&tcp_address), sizeof(tcp_address)) != 0 ||
      ::listen(listeners_->tcp_fd, 64) != 0 ||
      ::getsockname(listeners_->tcp_fd, reinterpret_cast<sockaddr*>(&tcp_address), &length) != 0) {
    throw std::runtime_error("fake runtime: cannot listen on loopback");
  }
  ws_port_ = ntohs(tcp_address.sin_port);

  listeners_->unix_thread = std::thread([this] { accept_on(listeners_->unix_fd, &FakeRuntime::serve_unix); });
  listeners_->tcp_thread = std::thread([this] { accept_on(listeners_->tcp_fd, &FakeRuntime::serve_ws); });
}

// Shuts down in order. The accept threads end first, so no new connection thread starts. Then each
// open connection is shut down so its blocked recv or read returns, and those threads are joined.
FakeRuntime::~FakeRuntime() {
  stopping_ = true;
  // Shutting a listening socket down wakes its blocked accept.
  ::shutdown(listeners_->unix_fd, SHUT_RDWR);
  ::shutdown(listeners_->tcp_fd, SHUT_RDWR);
  listeners_->unix_thread.join();
  listeners_->tcp_thread.join();
  ::close(listeners_->unix_fd);
  ::close(listeners_->tcp_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so they are joined without holding mutex_, which each one takes in
    // end_connection as it ends.
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string FakeRuntime::ws_url() const { return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/"; }

std::vector<Envelope> FakeRuntime::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Waits up to 30 s for at least `count` connections ended by the peer, and gives false on timeout.
// It is woken by answer and end_connection.
bool FakeRuntime::wait_ended_by_peer(int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_by_peer_.load() >= count; });
}

// The envelope is recorded under the lock, but the script runs outside it, so a script that calls
// received() does not wait on mutex_.
std::vector<FakeAction> FakeRuntime::answer(const Envelope& envelope) {
  {
    std::lock_guard lock(mutex_);
    received_.push_back(envelope);
  }
  changed_.notify_all();
  return script_(envelope);
}

void FakeRuntime::add_connection(int fd) {
  std::lock_guard lock(mutex_);
  connection_fds_.push_back(fd);
}

// Accepts until accept4 fails for a reason other than EINTR, as it does once the destructor shuts
// the listener down.
void FakeRuntime::accept_on(int listener, void (FakeRuntime::*serve)(int)) {
  while (!stopping_) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    connection_fds_.push_back(fd);
    threads_.emplace_back([this, fd, serve] { (this->*serve)(fd); });
  }
}

// Removes and closes the fd under the same lock the destructor uses to shut down the listed fds.
// That keeps the destructor from shutting down an fd that has already been closed here.
void FakeRuntime::end_connection(int fd, bool peer_ended) {
  {
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    connection_fds_.erase(std::remove(connection_fds_.begin(), connection_fds_.end(), fd), connection_fds_.end());
    ::close(fd);
    if (peer_ended) ++ended_by_peer_;
  }
  changed_.notify_all();
}

// Each recv appends to `buffer`, which may hold part of a frame or several frames. The inner loop
// decodes until a frame is incomplete (empty value) or invalid (an error, which ends the
// connection).
void FakeRuntime::serve_unix(int fd) {
  std::string buffer;
  bool open = true;
  bool peer_ended = false;
  while (open) {
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Only a zero-byte read while not stopping counts as ended by the peer; during stopping it
      // comes from the destructor's shutdown.
      peer_ended = got == 0 && !stopping_;
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    while (open) {
      auto decoded = agent_proto::codec::decode_from_bytes(buffer);
      if (!decoded) {
        open = false;
        break;
      }
      if (!decoded->has_value()) break;
      for (const FakeAction& action : answer(**decoded)) {
        if (action.kind == FakeAction::Kind::close) {
          open = false;
          break;
        }
        send_all(fd, action.data);
      }
    }
  }
  end_connection(fd, peer_ended);
}

// Serves one WebSocket with blocking calls on its own io_context. It accepts the upgrade and takes
// each binary message as one frame, skipping text messages and messages that do not hold a
// decodable envelope.
void FakeRuntime::serve_ws(int fd) {
  boost::asio::io_context io;
  // The stream owns a duplicate: the original stays in the list of connections for the shutdown.
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.assign(boost::asio::ip::tcp::v4(), ::dup(fd), error);
  bool peer_ended = false;
  if (!error) {
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    // Accepts messages up to 64 MiB.
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept(error);
    bool open = !error;
    while (open) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer, error);
      if (error) {
        // Only a Close message from the client counts in close_messages_ and as ended by the peer;
        // any other read error just ends the connection.
        if (error == websocket::error::closed) {
          ++close_messages_;
          peer_ended = true;
        }
        break;
      }
      if (!ws.got_binary()) continue;
      std::string bytes = boost::beast::buffers_to_string(buffer.data());
      auto decoded = agent_proto::codec::decode_from_bytes(bytes);
      if (!decoded || !decoded->has_value()) continue;
      for (const FakeAction& action : answer(**decoded)) {
        if (action.kind == FakeAction::Kind::close) {
          // A close action sends a Close message with the normal code.
          ws.close(websocket::close_code::normal, error);
          open = false;
          break;
        }
        // Only bytes actions go out as binary messages; any other kind that is not close goes as
        // text.
        ws.binary(action.kind == FakeAction::Kind::bytes);
        ws.write(boost::asio::buffer(action.data), error);
        if (error) {
          open = false;
          break;
        }
      }
    }
  }
  end_connection(fd, peer_ended);
}

}  // namespace agent_sdk::test_support
