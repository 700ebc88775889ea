#pragma once

// A server-sent-events source over one prepared POST request: the client side of a streamed
// model answer. The request is sent when the source is first polled, inside the task that reads
// it. The source yields an open notice once a response with status 200 and content type
// "text/event-stream" has arrived, then one message per event, and reports every failure as an
// error item: connection and TLS failures, any other status, another content type, a broken
// transfer, a malformed stream, and also the end of the server's stream (a consumer ends on its
// own end marker before that). After an error the source has closed itself and yields nothing.
// It never reconnects.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent_async/task.hpp"
#include "agent_providers/http/sse_decoder.hpp"

namespace agent_providers::http {

namespace sse_item {
struct Opened {
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace sse_item

using SseItem = std::variant<sse_item::Opened, SseEvent, sse_item::Error>;

class EventSource {
 public:
  class Impl;

  explicit EventSource(std::unique_ptr<Impl> impl);
  EventSource(EventSource&&) noexcept;
  EventSource& operator=(EventSource&&) noexcept;
  ~EventSource();

  // The next item, or nothing once the source has closed (after an error or `close`). The first
  // call connects and sends the request. Must not be called again before the previous call has
  // completed; runs on the caller's executor (the strand of the reading task).
  agent_async::Task<std::optional<SseItem>> next();

  // Closes the connection; later calls of `next` yield nothing. Not to be called while `next`
  // is pending (cancel the reading task instead).
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_providers::http
