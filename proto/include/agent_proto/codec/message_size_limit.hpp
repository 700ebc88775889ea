#pragma once

// The process-wide frame-size limit. One limit bounds the JSON text of every frame read or
// written by this process, on every connection, in both directions. The runtime sets it once
// while it is being built, before any connection is served; a process that never sets it (a
// client) keeps the default of 16 MiB. Frames are checked against it by the codec.

#include <cstdint>

namespace agent_proto::codec {

// set_max_message_bytes()
//
// Sets the limit to 16777216 when `n` is 0, otherwise to the smaller of `n` and 4294967295.
// Cannot fail. Meant to be called once at start-up; the value is held atomically, so a later
// call is safe but applies to frames not yet checked.
void set_max_message_bytes(std::uint64_t n);

// max_message_size()
//
// The limit in effect, in bytes of JSON text: a frame whose length is greater is refused, one
// whose length equals it is accepted. Callable from any thread.
[[nodiscard]] std::uint32_t max_message_size();

}  // namespace agent_proto::codec
