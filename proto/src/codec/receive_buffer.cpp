#include "receive_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace agent_proto::codec {

bool ReceiveBuffer::map_whole() {
  // Reserved without committing memory: pages are backed as they are first written.
  void* mapping = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  bytes_ = ReceivedBytes(static_cast<char*>(mapping), total_);
  capacity_ = total_;
  return true;
}

std::span<char> ReceiveBuffer::prepare() {
  if (size_ == capacity_ && capacity_ < total_) {
    if (capacity_ == 0 && total_ >= kMappedBytes && map_whole()) return {bytes_.data(), capacity_};
    const std::size_t next = capacity_ == 0 ? std::min(total_, kFirstStepBytes) : std::min(total_, capacity_ * 2);
    // Left uninitialised: every byte is received before it is read.
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(next);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.data(), size_);
    bytes_ = ReceivedBytes(grown.release(), 0);
    capacity_ = next;
  }
  return {bytes_.data() + size_, capacity_ - size_};
}

}  // namespace agent_proto::codec
