#pragma once

// Sets the process-wide frame-size limit for one test and puts the previous limit back at the
// end of the scope.

#include <cstdint>

#include "agent_proto/codec/message_size_limit.hpp"

namespace agent_proto::test_support {

class ScopedSizeLimit {
 public:
  explicit ScopedSizeLimit(std::uint64_t n) : previous_(codec::max_message_size()) { codec::set_max_message_bytes(n); }
  ~ScopedSizeLimit() { codec::set_max_message_bytes(previous_); }
  ScopedSizeLimit(const ScopedSizeLimit&) = delete;
  ScopedSizeLimit& operator=(const ScopedSizeLimit&) = delete;

 private:
  std::uint32_t previous_;
};

}  // namespace agent_proto::test_support
