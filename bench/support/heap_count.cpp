/*
 * Replaces the global operator new and delete so that every C++ allocation goes through malloc,
 * and while counting is on adds each block's malloc_usable_size to the running totals and
 * subtracts it again on release. begin_heap_count resets the peak to the current in-use figure
 * before counting; end_heap_count stops counting and reports that peak. aligned_alloc is
 * intercepted only to count calls and requested bytes before forwarding to __libc_memalign.
 */
#include "support/heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap_in_use{0};
std::atomic<std::int64_t> g_heap_peak{0};
std::atomic<std::int64_t> g_allocations{0};
std::atomic<std::int64_t> g_bytes_allocated{0};

void* counted_allocation(std::size_t size) {
  // A zero-byte request still gets a distinct non-null block, and failure throws instead of
  // returning null, as operator new must.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    // The usable size, not the requested one, because release has no size and must subtract
    // exactly what was added here.
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes_allocated.fetch_add(bytes, std::memory_order_relaxed);
    const std::int64_t now = g_heap_in_use.fetch_add(bytes) + bytes;
    std::int64_t peak = g_heap_peak.load();
    // Raises the peak only while `now` exceeds it; a failed exchange reloads `peak`, so with peak
    // 100, now 120 and another thread storing 150, the loop ends leaving 150.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

void counted_release(void* block) noexcept {
  if (block == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    // A block allocated before counting began still subtracts here, which is how in-use can fall
    // below its starting value.
    g_heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
  std::free(block);
}

}  // namespace

namespace quelmo_bench {

std::int64_t begin_heap_count() {
  g_counting.store(true);
  const std::int64_t now = g_heap_in_use.load();
  g_heap_peak.store(now);
  return now;
}

std::int64_t heap_in_use() { return g_heap_in_use.load(); }

std::int64_t allocations_counted() { return g_allocations.load(); }

std::int64_t bytes_allocated_counted() { return g_bytes_allocated.load(); }

std::int64_t end_heap_count() {
  g_counting.store(false);
  return g_heap_peak.load();
}

}  // namespace quelmo_bench

// Asio allocates coroutine frames and operation states with std::aligned_alloc, not through
// operator new: the call and its requested size are counted here (the bytes are not in
// `heap_in_use`, since their release is not seen).
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes_allocated.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }
  return __libc_memalign(alignment, size);
}

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
// The sized forms ignore the size and release by usable size, keeping both sides consistent.
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }
