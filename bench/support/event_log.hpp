#pragma once

// Generated JSON documents for the benchmarks: an event log as the runtime keeps for agent
// actions, with texts in several scripts, escaped fragments, integers, floats in both written
// forms, nulls and nesting. Documents come from a fixed seed per size, so every run measures the
// same bytes.

#include <cstddef>

#include "agent_proto/json/json.hpp"

namespace agent_proto::bench_support {

// A document whose compact text is as close to `target` bytes as whole events allow: a small
// header object and an array of events.
Json event_log(std::size_t target);

// glibc's allocator gives freed memory at the top of its heap back to the system, and maps
// blocks above a threshold (which it moves as blocks are freed) afresh for each request. With
// documents of megabytes, an iteration then page-faults back in the memory the previous one
// freed, and how much of it depends on what ran earlier in the process: the same benchmark
// measured up to five times slower after another. Keeping all freed memory in the heap makes
// the figures those of the code measured, the same in any order. Called once, before any
// benchmark runs.
void keep_freed_memory();

}  // namespace agent_proto::bench_support
