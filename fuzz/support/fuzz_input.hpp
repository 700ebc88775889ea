#pragma once

// What the fuzz targets share: a failed check that ends the process with its reason (the driver
// writes the input out), the input split into parts at NUL bytes, and chunk sizes drawn from the
// input's own bytes, so that a run is repeated exactly by its input alone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo_fuzz {

// Ends the process with `what` on standard error when `condition` does not hold.
inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` split at NUL bytes, at most `most` parts (the last one keeps any further NULs).
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  return parts;
}

// Chunk sizes between 1 and `largest`, drawn from a generator seeded with the input's hash.
class ChunkSizes {
 public:
  ChunkSizes(std::string_view input, std::size_t largest) : largest_(largest) {
    for (const unsigned char c : input) state_ = (state_ ^ c) * 0x100000001b3ull;
  }

  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Mostly small pieces, now and then a large one.
    const std::size_t bound = (state_ & 7) == 0 ? largest_ : 16;
    return 1 + static_cast<std::size_t>((state_ >> 8) % bound);
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
  std::size_t largest_;
};

}  // namespace quelmo_fuzz
