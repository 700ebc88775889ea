#pragma once

// Heap accounting for the memory benchmarks: a program that links this library allocates every
// C++ object through its operator new, which counts the usable size of each block while counting
// is on (bytes of blocks from std::aligned_alloc are not counted: a program that needs them reads
// the allocator's own figures). Counting is off otherwise, so that it costs the timed benchmarks nothing. Memory that a C
// library takes with malloc itself (SQLite's page cache) is not counted.

#include <cstdint>

namespace quelmo_bench {

// Turns counting on and returns the bytes counted as in use now; the peak starts there. Blocks
// freed while counting that were allocated before make the count fall below its start, which is
// why counts are signed and taken relative to the start.
std::int64_t begin_heap_count();

// The bytes counted as in use now.
std::int64_t heap_in_use();

// The allocations made so far while counting, through operator new and through
// std::aligned_alloc (which Asio uses for coroutine frames); they only add up, take differences.
std::int64_t allocations_counted();

// The bytes of every allocation made so far while counting (usable sizes through operator new,
// requested sizes through std::aligned_alloc), freed or not; they only add up, take differences.
std::int64_t bytes_allocated_counted();

// Turns counting off and returns the highest count seen since `begin_heap_count`.
std::int64_t end_heap_count();

}  // namespace quelmo_bench
