#pragma once

// A heap block for secret bytes (key material, clear credentials) whose bytes are overwritten
// with zeros before the block is freed, however it is freed. It is move-only, so its bytes are
// never copied by accident; a moved-from block is empty. It does not lock the pages in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace agent_crypto::secret {

// Overwrites `bytes` with zeros in a way the compiler cannot drop as a dead store.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Overwrites the characters of `text` with zeros, then empties it. Bytes that the string left
// behind in an earlier, larger allocation are beyond its reach.
void wipe(std::string& text) noexcept;

class WipedBlock {
 public:
  // An empty block (no allocation).
  WipedBlock() noexcept = default;
  // A block of `size` zero bytes. Throws std::bad_alloc like any allocation.
  explicit WipedBlock(std::size_t size);
  ~WipedBlock();

  WipedBlock(WipedBlock&& other) noexcept;
  // Wipes and frees this block's bytes, then takes over `other`'s.
  WipedBlock& operator=(WipedBlock&& other) noexcept;
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;

  // The block's bytes; valid until the block is moved from, assigned to or destroyed.
  [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace agent_crypto::secret
