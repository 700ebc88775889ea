#pragma once

// Writing one frame's bytes, shared by the buffer encoder and the stream writer, which check the
// size limit each with its own wording.

#include <cstddef>
#include <string>

#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"

namespace agent_proto::codec {

// Appends a frame for `envelope` to `out` and returns N, the length of its JSON text. The
// prefix is right only when N fits 32 bits; callers refuse larger frames (and take the bytes off
// again) before anything uses them.
std::size_t append_frame(const Envelope& envelope, std::string& out);
std::size_t append_frame(const OutgoingEnvelope& envelope, std::string& out);

}  // namespace agent_proto::codec
