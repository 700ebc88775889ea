/*
 * Implements wiping with OPENSSL_cleanse and manages the block's lifetime. Both the destructor and
 * move assignment go through `release`, which wipes the bytes before freeing them.
 */
#include "agent_crypto/wiped_block.hpp"

#include <utility>

#include <openssl/crypto.h>

namespace agent_crypto::secret {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// The trailing `()` zero-initialises the new bytes; size 0 allocates nothing.
WipedBlock::WipedBlock(std::size_t size) : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

WipedBlock::~WipedBlock() { release(); }

// `exchange` leaves the source with size 0, so its destructor has nothing to wipe.
WipedBlock::WipedBlock(WipedBlock&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

WipedBlock& WipedBlock::operator=(WipedBlock&& other) noexcept {
  // Without the self-move check, `release` would wipe and free the very block being kept.
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void WipedBlock::release() noexcept {
  wipe(bytes());
  data_.reset();
  size_ = 0;
}

}  // namespace agent_crypto::secret
