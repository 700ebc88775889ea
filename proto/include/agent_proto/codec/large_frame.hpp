#pragma once

// Large frames: frames whose decoding or encoding costs many times more than handing the work to
// another thread and back. A connection's io thread serves every other connection too, so it passes the
// coding of a large frame to a CPU pool and goes on, and codes every other frame itself, where
// the hand-off would cost more than it saves; a value as large is copied, encoded and stored off
// the loop too (`is_large_value`). Only the size is fixed here; how a connection
// hands the work over, and keeps its frames in order meanwhile, is the connection's business.

#include <cstddef>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_length.hpp"

namespace agent_proto::codec {

// The length of JSON text from which a frame counts as large, measured with
// bench/frame_offload_bench.cpp. One round trip from the io thread to a pool thread and back
// takes about 10 us (5 us of the io thread's own time). At this size the frames cheapest to code
// (one long text) take about fifteen round trips to decode and seven to encode, so the hand-off
// adds well under a tenth to the frame's own time; frames of mixed values (many short texts,
// numbers, nesting) cost twenty to forty times more per byte, so a frame just below the size holds
// the io thread for at most a few milliseconds.
inline constexpr std::size_t kLargeFrameBytes = 256 * 1024;

// True when a frame whose JSON text is `text_bytes` long is large.
[[nodiscard]] constexpr bool is_large_frame(std::size_t text_bytes) noexcept {
  return text_bytes >= kLargeFrameBytes;
}

// True when the text of `value` is as long as a large frame's: copying, encoding or storing it
// costs about what coding a large frame does, so it belongs off an event loop too. A bounded walk
// (`json::TextLength`).
[[nodiscard]] inline bool is_large_value(const Json& value) {
  return json::TextLength(kLargeFrameBytes).add(value);
}

}  // namespace agent_proto::codec
