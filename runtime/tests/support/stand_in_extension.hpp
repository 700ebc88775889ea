#pragma once

// A stand-in extension for tests of the runtime's connections: a plain blocking Unix-socket
// client on the project's frame codec, driven from the test's thread. It sends envelopes (a
// message with a fresh correlation id, or raw frame bytes), records every envelope it receives,
// and can close either direction of its socket. Every wait for the runtime is bounded by the
// socket's receive limit (kReceiveLimit), so a runtime that never answers fails the test
// instead of hanging it; no test measures time with it.
//
// Also here: the same stand-in used as a client that registers and sends framed requests
// (`register_client`, `request`, `receive_replies`), and `ScriptedStandIn`, a stand-in that
// registers the workers, teams, tools and interceptors of a fixture and answers the runtime's
// requests by script on a thread of its own (a result, an error, no result, a delayed or held
// result, silence, or a disconnect), keeping the runtime events it is sent.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_runtime::test_support {

// What a stand-in does with envelopes, over whichever transport `Peer` speaks: `Peer` provides
// `send_frame(frame)` (one encoded frame) and `receive()` (the next envelope, kept through
// `keep`; none when the runtime closed the stream).
template <class Peer>
class FramedStandIn {
 public:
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
    peer().send_frame(frame);
  }
  // An envelope of kind `type` whose payload is `payload_text`, written as given.
  std::string send_payload(std::string_view type, std::string_view payload_text) {
    const std::string correlation_id = "c-" + std::to_string(++sent_);
    peer().send_frame(payload_frame(type, correlation_id, payload_text));
    return correlation_id;
  }
  // The frame of an envelope of kind `type` under `correlation_id` whose payload is
  // `payload_text`, written as given.
  static std::string payload_frame(std::string_view type, std::string_view correlation_id,
                                   std::string_view payload_text) {
    const std::string text = R"({"type":")" + std::string(type) + R"(","correlation_id":")" +
                             std::string(correlation_id) +
                             R"(","timestamp":"2026-01-01T00:00:00.000Z","source":"stand-in","payload":)" +
                             std::string(payload_text) + "}";
    std::string frame;
    frame.push_back(static_cast<char>(text.size() >> 24));
    frame.push_back(static_cast<char>(text.size() >> 16));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size()));
    return frame + text;
  }

  // The next envelope that is not a runtime-initiated request or event: the reply to `correlation_id`.
  std::optional<agent_proto::Envelope> receive_reply(std::string_view correlation_id) {
    while (auto envelope = peer().receive()) {
      if (envelope->correlation_id == correlation_id) return envelope;
    }
    return std::nullopt;
  }
  // The replies to every id of `correlation_ids`, by id, in whatever order they come; envelopes
  // of other ids are kept in `received()` only. Fails when the runtime closes the stream first.
  std::map<std::string, agent_proto::Envelope> receive_replies(const std::vector<std::string>& correlation_ids) {
    std::set<std::string, std::less<>> waiting(correlation_ids.begin(), correlation_ids.end());
    std::map<std::string, agent_proto::Envelope> replies;
    while (!waiting.empty()) {
      auto envelope = peer().receive();
      if (!envelope) throw std::runtime_error("the runtime closed the stream");
      if (waiting.erase(envelope->correlation_id) == 0) continue;
      replies.emplace(envelope->correlation_id, std::move(*envelope));
    }
    return replies;
  }
  const std::vector<agent_proto::Envelope>& received() const { return received_; }

  // ---- As a client

  // Registers as extension `id` with no capabilities (and `api_key` when given); true when the
  // runtime acknowledged.
  bool register_client(std::string_view id, std::optional<std::string_view> api_key = std::nullopt) {
    std::string payload = R"({"id":")" + std::string(id) + R"(","version":"1.0","capabilities":{})";
    if (api_key) payload += R"(,"api_key":")" + std::string(*api_key) + "\"";
    payload += "}";
    const std::string correlation_id = send_payload("register", payload);
    auto ack = receive_reply(correlation_id);
    return ack && ack->type == "register_ack";
  }
  // Sends the request `method` with `params`; returns its correlation id.
  std::string request(std::string_view method, const agent_proto::Json& params) {
    agent_proto::RequestMsg request;
    request.method = std::string(method);
    request.params = params;
    return send(agent_proto::Message(std::move(request)));
  }
  // Sends the request and waits for its Response; none when the stream ends first.
  std::optional<agent_proto::ResponseMsg> call(std::string_view method, const agent_proto::Json& params) {
    auto reply = receive_reply(request(method, params));
    if (!reply) return std::nullopt;
    return response_of(*reply);
  }
  // The Response an envelope carries; none for any other kind.
  static std::optional<agent_proto::ResponseMsg> response_of(const agent_proto::Envelope& envelope) {
    auto message = envelope.to_message();
    if (!message) return std::nullopt;
    auto* response = std::get_if<agent_proto::ResponseMsg>(&*message);
    if (response == nullptr) return std::nullopt;
    return std::move(*response);
  }

 protected:
  // Keeps a received envelope in `received()` and returns it.
  agent_proto::Envelope keep(agent_proto::Envelope envelope) {
    received_.push_back(envelope);
    return envelope;
  }

 private:
  Peer& peer() { return static_cast<Peer&>(*this); }

  std::vector<agent_proto::Envelope> received_;
  std::size_t sent_ = 0;
};

class StandInExtension : public FramedStandIn<StandInExtension> {
 public:
  static constexpr int kReceiveLimitSeconds = 30;

  explicit StandInExtension(const std::filesystem::path& socket_path) : StandInExtension(Unconnected{}) {
    connect(socket_path);
  }
  // A socket made now and connected later: a test that takes descriptors away from the process
  // still connects it, since a connect needs no descriptor of its own.
  struct Unconnected {};
  explicit StandInExtension(Unconnected) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval limit{kReceiveLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void connect(const std::filesystem::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
  }
  ~StandInExtension() { close(); }
  // How long `receive` waits for bytes before it fails (kReceiveLimitSeconds at first).
  void set_receive_limit(std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  }
  // How long a send waits for room before it fails (no limit at first).
  void set_send_limit(std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
  }
  StandInExtension(const StandInExtension&) = delete;
  StandInExtension& operator=(const StandInExtension&) = delete;

  void send_frame(std::string_view frame) { send_raw(frame); }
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
      if (*decoded) return keep(std::move(**decoded));
      char chunk[16384];
      const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("nothing received: " + std::string(std::strerror(errno)));
      if (got == 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The socket's descriptor, for a stand-in that shuts it from another thread.
  int native_handle() const { return fd_; }

  // Whether the runtime sent something not received yet: bytes kept from an earlier read or
  // waiting on the socket. Never waits.
  bool has_unread() const {
    if (!buffer_.empty()) return true;
    pollfd probe{fd_, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0;
  }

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
};

// How a `ScriptedStandIn` answers one request.
struct ScriptedReply {
  enum class Kind {
    result,      // a Response with `value` as its result
    error,       // a Response with `value` (a FrameworkError's JSON form) as its error
    empty,       // a Response with neither result nor error
    delayed,     // the result, sent `delay` later from a thread of its own
    held,        // the result, sent when the test calls `release_held`
    silence,     // no Response at all
    disconnect,  // the stand-in closes its connection instead of answering
  };
  Kind kind = Kind::result;
  agent_proto::Json value;
  std::chrono::milliseconds delay{0};

  static ScriptedReply result(agent_proto::Json value) { return {Kind::result, std::move(value), {}}; }
  static ScriptedReply error(agent_proto::Json error) { return {Kind::error, std::move(error), {}}; }
  static ScriptedReply empty() { return {Kind::empty, {}, {}}; }
  static ScriptedReply delayed(agent_proto::Json value, std::chrono::milliseconds delay) {
    return {Kind::delayed, std::move(value), delay};
  }
  static ScriptedReply held(agent_proto::Json value) { return {Kind::held, std::move(value), {}}; }
  static ScriptedReply silence() { return {Kind::silence, {}, {}}; }
  static ScriptedReply disconnect() { return {Kind::disconnect, {}, {}}; }
};

// The script: the reply to each request the runtime sends (method and params as received). Called
// on the stand-in's reading thread, one request at a time.
using ReplyScript = std::function<ScriptedReply(const agent_proto::RequestMsg&)>;

// A stand-in extension that registers `capabilities` (a Capabilities object as JSON: workers,
// teams, tools, interceptors, runtime events it subscribes to ...) with `permissions` (and
// `api_key`, when given), then
// answers every request by `script` on a thread of its own until it is destroyed or disconnects.
// It records each request and how many of them were in flight at once (received and not yet
// answered), and keeps every "event" envelope's message in the order received.
class ScriptedStandIn {
 public:
  ScriptedStandIn(const std::filesystem::path& socket_path, std::string_view id, const agent_proto::Json& capabilities,
                  ReplyScript script, const agent_proto::Json& permissions = agent_proto::Json::object(),
                  std::optional<std::string_view> api_key = std::nullopt)
      : extension_(socket_path), script_(std::move(script)) {
    agent_proto::Json payload = agent_proto::Json::object();
    payload["id"] = std::string(id);
    payload["version"] = "1.0";
    payload["capabilities"] = capabilities;
    payload["permissions"] = permissions;
    if (api_key) payload["api_key"] = std::string(*api_key);
    const std::string correlation_id = extension_.send_payload("register", agent_proto::json::dump(payload));
    auto ack = extension_.receive_reply(correlation_id);
    if (!ack || ack->type != "register_ack") {
      throw std::runtime_error("registration refused: " + (ack ? agent_proto::json::dump(ack->payload) : "closed"));
    }
    reader_ = std::thread([this] { serve(); });
  }
  ~ScriptedStandIn() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    ::shutdown(fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    for (auto& thread : repliers_) thread.join();
  }
  ScriptedStandIn(const ScriptedStandIn&) = delete;
  ScriptedStandIn& operator=(const ScriptedStandIn&) = delete;

  // Every request received so far, in order.
  std::vector<agent_proto::RequestMsg> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The most requests that were in flight at once.
  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  // Waits until `count` requests have been received (true), or the receive limit passed (false).
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, std::chrono::seconds(StandInExtension::kReceiveLimitSeconds),
                           [&] { return received_count_ >= count; });
  }
  // Every event the runtime sent, in order.
  std::vector<agent_proto::EventMsg> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of type `event_type`, in order.
  std::vector<agent_proto::EventMsg> events_of(std::string_view event_type) const {
    std::lock_guard lock(mutex_);
    std::vector<agent_proto::EventMsg> found;
    for (const auto& event : events_) {
      if (event.event_type == event_type) found.push_back(event);
    }
    return found;
  }
  // Waits until `count` events of type `event_type` have been received (true), or the receive
  // limit passed (false).
  bool wait_for_events(std::string_view event_type, std::size_t count) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, std::chrono::seconds(StandInExtension::kReceiveLimitSeconds), [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& event) {
               return event.event_type == event_type;
             })) >= count;
    });
  }
  // Stops keeping the requests themselves (they are still counted) and the events: for
  // measurements of memory that should not count the stand-in's own records.
  void stop_recording() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    requests_.clear();
    events_.clear();
  }
  // Sends every held reply now.
  void release_held() {
    std::vector<std::pair<agent_proto::Envelope, agent_proto::Json>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& [request, value] : held) answer(request, result_response(std::move(value)));
  }

 private:
  int fd() const { return extension_fd_; }

  static agent_proto::ResponseMsg result_response(agent_proto::Json value) {
    agent_proto::ResponseMsg response;
    response.result = std::move(value);
    return response;
  }

  void answer(const agent_proto::Envelope& request, agent_proto::ResponseMsg response) {
    std::lock_guard lock(send_mutex_);
    {
      std::lock_guard state(mutex_);
      if (in_flight_ > 0) --in_flight_;
      if (disconnected_) return;
    }
    try {
      extension_.send(agent_proto::Envelope::respond(request, "stand-in", agent_proto::Message(std::move(response))));
    } catch (const std::runtime_error&) {
      // The runtime has gone; the reply is lost as it would be for a real extension.
    }
  }

  void serve() {
    while (true) {
      std::optional<agent_proto::Envelope> envelope;
      try {
        envelope = extension_.receive();
      } catch (const std::runtime_error&) {
        std::lock_guard lock(mutex_);
        if (stopping_ || disconnected_) return;
        continue;  // the receive limit passed while idle
      }
      if (!envelope) return;
      auto message = envelope->to_message();
      if (const auto* event = message ? std::get_if<agent_proto::EventMsg>(&*message) : nullptr) {
        {
          std::lock_guard lock(mutex_);
          if (recording_) events_.push_back(*event);
        }
        woken_.notify_all();
        continue;
      }
      const auto* request = message ? std::get_if<agent_proto::RequestMsg>(&*message) : nullptr;
      if (request == nullptr) continue;
      ScriptedReply reply = script_(*request);
      {
        // A held reply is kept in the same step that records the request, so a test that saw the
        // request can release its reply.
        std::lock_guard lock(mutex_);
        ++received_count_;
        if (recording_) requests_.push_back(*request);
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        if (reply.kind == ScriptedReply::Kind::held) held_.emplace_back(*envelope, std::move(reply.value));
      }
      woken_.notify_all();
      switch (reply.kind) {
        case ScriptedReply::Kind::result:
          answer(*envelope, result_response(std::move(reply.value)));
          break;
        case ScriptedReply::Kind::error: {
          agent_proto::ResponseMsg response;
          auto error = agent_proto::encoding::from_json<agent_proto::FrameworkError>(reply.value);
          if (!error) throw std::invalid_argument("scripted error: " + error.error().message());
          response.error = std::move(*error);
          answer(*envelope, std::move(response));
          break;
        }
        case ScriptedReply::Kind::empty:
          answer(*envelope, agent_proto::ResponseMsg{});
          break;
        case ScriptedReply::Kind::delayed: {
          std::lock_guard lock(mutex_);
          repliers_.emplace_back([this, request_envelope = *envelope, value = std::move(reply.value),
                                  delay = reply.delay]() mutable {
            {
              std::unique_lock wait(mutex_);
              if (woken_.wait_for(wait, delay, [this] { return stopping_; })) return;
            }
            answer(request_envelope, result_response(std::move(value)));
          });
          break;
        }
        case ScriptedReply::Kind::held:
        case ScriptedReply::Kind::silence:
          break;
        case ScriptedReply::Kind::disconnect: {
          std::lock_guard lock(send_mutex_);
          {
            std::lock_guard state(mutex_);
            disconnected_ = true;
          }
          ::shutdown(fd(), SHUT_RDWR);
          return;
        }
      }
    }
  }

  StandInExtension extension_;
  int extension_fd_ = extension_.native_handle();
  ReplyScript script_;
  mutable std::mutex mutex_;
  std::mutex send_mutex_;
  std::condition_variable woken_;
  std::vector<agent_proto::RequestMsg> requests_;
  std::vector<agent_proto::EventMsg> events_;
  std::vector<std::pair<agent_proto::Envelope, agent_proto::Json>> held_;
  std::vector<std::thread> repliers_;
  std::size_t received_count_ = 0;
  bool recording_ = true;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  bool stopping_ = false;
  bool disconnected_ = false;
  std::thread reader_;
};

}  // namespace agent_runtime::test_support
