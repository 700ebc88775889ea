#include "agent_proto/codec/message_size_limit.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "agent_proto/codec/frame_format.hpp"

namespace agent_proto::codec {
namespace {

// Written once at start-up and only read afterwards; relaxed ordering suffices, since no other
// memory is published with it.
std::atomic<std::uint32_t> limit{kDefaultMaxMessageBytes};

}  // namespace

void set_max_message_bytes(std::uint64_t n) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t value = kDefaultMaxMessageBytes;
  if (n != 0) value = static_cast<std::uint32_t>(std::min(n, kLargest));
  limit.store(value, std::memory_order_relaxed);
}

std::uint32_t max_message_size() { return limit.load(std::memory_order_relaxed); }

}  // namespace agent_proto::codec
