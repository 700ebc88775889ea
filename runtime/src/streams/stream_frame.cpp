/*
 * Reads the stream id that every alternative of the frame variant carries.
 */
#include "agent_runtime/streams/stream_frame.hpp"

namespace agent_runtime::streams {

const std::string& StreamFrame::stream_id() const {
  return std::visit([](const auto& message) -> const std::string& { return message.stream_id; }, *this);
}

}  // namespace agent_runtime::streams
