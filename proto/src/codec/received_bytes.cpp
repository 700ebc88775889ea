#include "agent_proto/codec/received_bytes.hpp"

#include <sys/mman.h>

namespace agent_proto::codec {

void ReceivedBytes::reset() noexcept {
  if (data_ == nullptr) return;
  if (mapped_ == 0) {
    delete[] data_;
  } else {
    // Fails only for an address that is not a mapping, which this never holds.
    ::munmap(data_, mapped_);
  }
  data_ = nullptr;
  mapped_ = 0;
}

}  // namespace agent_proto::codec
