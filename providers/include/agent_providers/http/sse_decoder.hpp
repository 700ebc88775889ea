#pragma once

// The decoder of the server-sent events format (the "text/event-stream" rules of the HTML
// standard): bytes in, dispatched events out. It splits lines at CR LF, LF or CR (also when a CR
// and its LF arrive in different pieces), ignores one leading byte-order mark and comment lines
// (":" first), joins several "data" lines of one event with LF, keeps the last event id across
// events, replaces malformed UTF-8 with U+FFFD, and discards an event that the input leaves
// unfinished. It reads no socket and knows nothing of reconnection ("retry" is accepted and
// ignored): the event source drives it, and tests feed it split at every byte.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent_providers::http {

// One dispatched event. `type` is the "event" field, "message" when none was given; `data` the
// joined data lines without the final LF; `id` the last event id seen on the stream so far.
struct SseEvent {
  std::string type;
  std::string data;
  std::string id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseDecoder {
 public:
  // `max_event_bytes` bounds what one event may hold while it is read: its collected data plus
  // the line being read. At least 1.
  explicit SseDecoder(std::size_t max_event_bytes);

  // Consumes the next bytes of the stream; complete events become available to `next_event`.
  // Fails with "event larger than {max} bytes" when one event outgrows the bound; after a failure
  // the decoder is spent and every later `feed` fails the same way.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes);

  // The oldest dispatched event not yet taken, or nothing.
  std::optional<SseEvent> next_event();

 private:
  void process_line();
  void dispatch();

  std::size_t max_event_bytes_;
  std::string bom_prefix_;
  bool bom_checked_ = false;
  bool skip_lf_ = false;
  std::string line_;
  std::string data_;
  std::string type_;
  std::string last_id_;
  std::deque<SseEvent> ready_;
  std::optional<std::string> failure_;
};

}  // namespace agent_providers::http
