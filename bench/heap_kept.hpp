#pragma once

// Benchmarks of documents of hundreds of KiB or more: glibc's allocator gives freed memory at the
// top of its heap back to the system, and maps blocks above a threshold (which it moves as blocks
// are freed) afresh for each request. An iteration then page-faults back in the memory the
// previous one freed, and how much of it depends on what ran earlier in the process: the same
// benchmark measured up to five times slower after another. Keeping all freed memory in the heap
// makes the figures those of the code measured, the same in any order.

#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelmo_bench {

// Keeps freed memory in the heap from now on; returns true. Call once, before measuring.
inline bool keep_freed_memory_in_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
  return true;
}

}  // namespace quelmo_bench
