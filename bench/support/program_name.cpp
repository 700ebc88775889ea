// The name of the benchmark program this unit is linked into (QUELMO_BENCH_PROGRAM, set per
// program by bench/CMakeLists.txt): it chooses the benchmarks the program registers
// (registration.hpp). The unit includes nothing, so that it costs next to nothing to compile
// once per program.

namespace quelmo_bench {

extern const char kProgramName[] = QUELMO_BENCH_PROGRAM;

}  // namespace quelmo_bench
