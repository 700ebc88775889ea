#pragma once

// A scripted stand-in for the runtime, for tests and benchmarks of the client: it listens on a
// Unix socket in a private temporary directory and on a WebSocket at 127.0.0.1 (a free port),
// serves each connection on a thread of its own, records every envelope it receives, and answers
// each one with what its script returns: whole frames, raw bytes (a bad or split frame), text
// messages, or the end of the connection. A connection whose peer ends its stream (or sends
// Close) is closed from this side too. Going away ends every connection and joins the threads.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_sdk::test_support {

// One thing the fake does in answer to a received envelope.
struct FakeAction {
  enum class Kind : unsigned char { bytes, text, close, generated };
  Kind kind = Kind::bytes;
  // For `bytes`: written to the socket as they are, or sent as one binary WebSocket message.
  // For `text`: sent as one text WebSocket message (written as bytes on the Unix socket).
  std::string data;
  // For `generated`: `count` pieces of bytes, each made by `piece` from its index just before it
  // is written (or sent as a binary WebSocket message), so that a long stream is never held
  // whole.
  std::size_t count = 0;
  std::function<std::string(std::size_t)> piece;

  // The frame of `envelope`.
  static FakeAction send(const agent_proto::Envelope& envelope);
  static FakeAction bytes(std::string raw) { return FakeAction{Kind::bytes, std::move(raw), 0, {}}; }
  static FakeAction text(std::string raw) { return FakeAction{Kind::text, std::move(raw), 0, {}}; }
  // Ends the connection from the runtime's side: both directions of the Unix socket are shut;
  // the WebSocket gets a Close message.
  static FakeAction close() { return FakeAction{Kind::close, {}, 0, {}}; }
  static FakeAction generated(std::size_t count, std::function<std::string(std::size_t)> piece) {
    return FakeAction{Kind::generated, {}, count, std::move(piece)};
  }
};

using FakeScript = std::function<std::vector<FakeAction>(const agent_proto::Envelope& received)>;

// The frame (length prefix and compact JSON) of `envelope`, of any length.
[[nodiscard]] std::string frame_of(const agent_proto::Envelope& envelope);
// An envelope from "runtime" carrying `message`, under the correlation id `correlation_id`.
[[nodiscard]] agent_proto::Envelope runtime_envelope(const agent_proto::Message& message,
                                                     std::string correlation_id = "runtime-1");
// The RegisterAck to a Register, with handle "fake-handle".
[[nodiscard]] agent_proto::Envelope register_ack_to(const agent_proto::Envelope& register_envelope);
// A Response to `request` carrying `result`.
[[nodiscard]] agent_proto::Envelope result_to(const agent_proto::Envelope& request, agent_proto::Json result);
// A Response to `request` carrying `error`.
[[nodiscard]] agent_proto::Envelope error_to(const agent_proto::Envelope& request, agent_proto::FrameworkError error);
// The method of a request envelope; empty for any other kind.
[[nodiscard]] std::string method_of(const agent_proto::Envelope& envelope);

// The usual script: a Register gets its RegisterAck; a request whose method is in `results`
// gets that result, any other an error Response (REGISTRY_NOT_FOUND "no canned answer for
// '{method}'").
[[nodiscard]] FakeScript canned_answers(std::map<std::string, agent_proto::Json> results);

class FakeRuntime {
 public:
  explicit FakeRuntime(FakeScript script);
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
  [[nodiscard]] std::uint16_t ws_port() const { return ws_port_; }
  // "ws://127.0.0.1:{port}/".
  [[nodiscard]] std::string ws_url() const;

  // Every envelope received so far, in order of arrival (over all connections).
  [[nodiscard]] std::vector<agent_proto::Envelope> received() const;
  // Close messages received over WebSocket connections.
  [[nodiscard]] int close_messages() const { return close_messages_.load(); }
  // Connections whose peer ended them, by the end of its stream or a Close message.
  [[nodiscard]] int ended_by_peer() const { return ended_by_peer_.load(); }
  // Waits until ended_by_peer() reaches `count`, at most 30 s; false when it does not.
  [[nodiscard]] bool wait_ended_by_peer(int count) const;

 private:
  struct Listeners;

  // Accepts connections on `listener` and serves each on a thread of its own with `serve`.
  void accept_on(int listener, void (FakeRuntime::*serve)(int));
  // Closes `fd` and forgets it; counts it when its peer ended it.
  void end_connection(int fd, bool peer_ended);
  void serve_unix(int fd);
  void serve_ws(int fd);
  std::vector<FakeAction> answer(const agent_proto::Envelope& envelope);
  void add_connection(int fd);

  FakeScript script_;
  std::filesystem::path directory_;
  std::filesystem::path socket_path_;
  std::uint16_t ws_port_ = 0;
  std::unique_ptr<Listeners> listeners_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<agent_proto::Envelope> received_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> close_messages_{0};
  std::atomic<int> ended_by_peer_{0};
};

}  // namespace agent_sdk::test_support

namespace agent_sdk::test_support {

// A script that acknowledges every Register and answers every other envelope with `on_request`.
[[nodiscard]] inline FakeScript acknowledging(FakeScript on_request) {
  return [on_request = std::move(on_request)](const agent_proto::Envelope& received) -> std::vector<FakeAction> {
    if (received.type == "register") return {FakeAction::send(register_ack_to(received))};
    return on_request(received);
  };
}

// Messages a runtime sends unasked, which a client waiting for something else must pass over.
[[nodiscard]] inline agent_proto::Envelope heartbeat_envelope() {
  return runtime_envelope(agent_proto::Message(agent_proto::HeartbeatMsg{}), "hb");
}
[[nodiscard]] inline agent_proto::Envelope progress_event_envelope() {
  agent_proto::EventMsg event;
  event.event_type = "progress";
  event.data = agent_proto::Json::object();
  return runtime_envelope(agent_proto::Message(std::move(event)), "ev");
}

}  // namespace agent_sdk::test_support
