// The in-tree fuzz driver: main() for a target that defines LLVMFuzzerTestOneInput (and may
// define LLVMFuzzerInitialize), built with GCC under AddressSanitizer and
// UndefinedBehaviorSanitizer (the fuzz preset).
//
// Corpus mode: every file of the corpus directories is run once (the replay), then inputs are
// made by mutating corpus inputs (mutator.hpp) until the time or input budget is spent. Code
// compiled with -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every edge; the
// driver counts the edges an input takes in a map (AFL's hashing of the previous and the current
// place, hit counts in eight buckets) and keeps an input that sets a bucket no earlier input set,
// writing it to the first corpus directory. Without instrumented code every input is new to
// nobody and the corpus stays the seeds.
//
// Failing inputs go to files under the artifact prefix, named after the kind and a hash of the
// bytes: "crash-…" when a sanitizer report, a failed check of the target (abort) or a fatal
// signal ends the process (the sanitizers' death callback writes it), "timeout-…" when one input
// runs longer than -timeout, "oom-…" past -rss_limit_mb, "slow-…" for an input that takes more
// than -slow_ms of processor time (or ten times that on the clock) twice in a row (counted; the
// run goes on). The last line on standard output is the summary: "fuzz <target>: N inputs in S s
// (R/s), corpus C (+K new), E edges, slowest T ms (W ms on the clock), 0 crashes, M slow". Replay mode (files as arguments) runs each file once and reports its time.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/mutator.hpp"
#include "driver/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

// Aborts (a target's failed check, an uncaught exception) are reported by AddressSanitizer with
// a stack and end in its death callback, like its other reports. Allocations the target's inputs
// could not justify (above 2 GiB) fail as reports rather than take the machine's memory.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:allocator_may_return_null=0:max_allocation_size_mb=2048:detect_leaks=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace quelmo_fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMapSize = std::size_t{1} << 16;

// The edge map of the input being run. Written without synchronisation by every thread of the
// target: a lost count only blurs the feedback.
unsigned char edge_counts[kMapSize];
std::uintptr_t previous_place = 0;

// The input being run, for the death callback and the watchdog.
std::atomic<const std::string*> current_input{nullptr};
std::atomic<std::int64_t> current_started_ns{0};
std::string artifact_prefix = "./";
std::atomic<bool> stop_requested{false};

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// Writes `bytes` to the artifact file of `kind` and says where on standard error. Uses only
// calls that are safe while the process is dying.
void write_artifact(const char* kind, const std::string& bytes) {
  const std::string path = artifact_prefix + kind + "-" + hex(fnv1a(bytes));
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::fprintf(stderr, "fuzz: %s input (%zu bytes) written to %s\n", kind, bytes.size(), path.c_str());
  } else {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
  }
}

void on_death() {
  if (const std::string* input = current_input.load()) write_artifact("crash", *input);
}

void on_stop_signal(int) { stop_requested.store(true); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The processor time of the whole process, every thread included.
std::int64_t cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The resident set in MiB, or 0 when it cannot be read.
std::size_t resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// The hit-count bucket of a count, as one bit.
unsigned char bucket_of(unsigned char count) {
  if (count >= 128) return 0x80;
  if (count >= 32) return 0x40;
  if (count >= 16) return 0x20;
  if (count >= 8) return 0x10;
  if (count >= 4) return 0x08;
  if (count == 3) return 0x04;
  return count;  // 1 and 2
}

class Driver {
 public:
  explicit Driver(Options options) : options_(std::move(options)) {}

  int run(const char* program) {
    target_ = fs::path(program).filename().string();
    if (target_.starts_with("fuzz_")) target_.erase(0, 5);
    artifact_prefix = options_.artifact_prefix;
    std::vector<std::string> tokens;
    for (const auto& path : options_.dictionaries) {
      auto read = read_dictionary(path);
      if (!read) {
        std::fprintf(stderr, "fuzz: %s\n", read.error().c_str());
        return 2;
      }
      tokens.insert(tokens.end(), read->begin(), read->end());
    }
    const std::uint64_t seed = options_.seed.value_or(std::random_device{}() ^ static_cast<std::uint64_t>(now_ns()));
    std::fprintf(stderr, "fuzz %s: seed %" PRIu64 ", %zu dictionary tokens\n", target_.c_str(), seed, tokens.size());
    mutator_.emplace(seed, std::move(tokens), options_.max_len);

    std::vector<fs::path> files;
    bool replay = false;
    for (const auto& path : options_.paths) {
      std::error_code ec;
      if (fs::is_directory(path, ec)) {
        for (const auto& entry : fs::directory_iterator(path, ec)) {
          if (entry.is_regular_file()) files.push_back(entry.path());
        }
      } else {
        replay = true;
        files.emplace_back(path);
      }
    }
    std::sort(files.begin(), files.end());
    start_watchdog();
    started_ = Clock::now();
    last_status_ = started_;

    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() > options_.max_len && !replay) continue;
      const Took took = execute(bytes);
      if (replay) {
        std::fprintf(stderr, "fuzz: %s: %zu bytes, %.2f ms (%.2f ms on the processor)\n", file.c_str(), bytes.size(),
                     took.wall_ms, took.cpu_ms);
      }
      if (!replay) keep_if_new(bytes, false);
    }
    if (corpus_.empty() && !replay) {
      corpus_.emplace_back();
      execute(corpus_.back());
      keep_if_new(corpus_.back(), false);
    }

    while (!replay && !stop_requested.load() && !budget_spent()) {
      const auto& parent = pick_parent();
      std::string input = mutator_->mutate(parent, corpus_);
      execute(input);
      keep_if_new(input, true);
      print_status_now_and_then();
    }
    stop_watchdog();
    summary();
    return slow_ > 0 ? 1 : 0;
  }

 private:
  // The time one input took: on the clock, and on the processor summed over the process's
  // threads.
  struct Took {
    double wall_ms = 0;
    double cpu_ms = 0;
  };

  // Runs one input; returns its time. An input is slow when it takes more than -slow_ms of
  // processor time, or ten times that on the clock (a wait); it is run again, and written out and
  // counted when it is slow the second time too. Processor time is what counts on a machine that
  // other work shares: a busy machine stretches the clock time of every input.
  Took execute(const std::string& input) {
    Took took = run_once(input);
    if (is_slow(took)) {
      clear_edges();
      const Took again = run_once(input);
      if (is_slow(again)) {
        ++slow_;
        write_artifact("slow", input);
        std::fprintf(stderr, "fuzz: slow input: %.1f ms (%.1f ms on the processor), then %.1f ms (%.1f ms)\n",
                     took.wall_ms, took.cpu_ms, again.wall_ms, again.cpu_ms);
      }
      if (again.cpu_ms < took.cpu_ms) took = again;
    }
    slowest_cpu_ms_ = std::max(slowest_cpu_ms_, took.cpu_ms);
    slowest_wall_ms_ = std::max(slowest_wall_ms_, took.wall_ms);
    ++inputs_;
    return took;
  }

  bool is_slow(const Took& took) const {
    return took.cpu_ms > options_.slow_ms || took.wall_ms > 10 * options_.slow_ms;
  }

  Took run_once(const std::string& input) {
    previous_place = 0;
    current_input.store(&input);
    const auto cpu_begin = cpu_ns();
    const auto begin = now_ns();
    current_started_ns.store(begin);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    const auto end = now_ns();
    const auto cpu_end = cpu_ns();
    current_started_ns.store(0);
    current_input.store(nullptr);
    return {static_cast<double>(end - begin) / 1e6, static_cast<double>(cpu_end - cpu_begin) / 1e6};
  }

  void clear_edges() { std::memset(edge_counts, 0, sizeof edge_counts); }

  // Adds `input` to the corpus when it set a bucket of the edge map that no input set before, or
  // when it is a seed (`write` false) that reached no instrumented code at all (nothing tells it
  // apart then); clears the map. Only inputs made by mutation are written to the corpus
  // directory.
  void keep_if_new(const std::string& input, bool write) {
    bool fresh = false;
    bool reached = false;
    for (std::size_t i = 0; i < kMapSize; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, edge_counts + i, 8);
      if (word == 0) continue;
      reached = true;
      for (std::size_t j = i; j < i + 8; ++j) {
        if (edge_counts[j] == 0) continue;
        const unsigned char bit = bucket_of(edge_counts[j]);
        if ((seen_[j] | bit) != seen_[j]) {
          if (seen_[j] == 0) ++edges_;
          seen_[j] |= bit;
          fresh = true;
        }
      }
    }
    clear_edges();
    if (!fresh && (write || reached)) return;
    if (!known_.insert(fnv1a(input)).second) return;
    corpus_.push_back(input);
    if (write && !options_.paths.empty()) {
      ++found_;
      const fs::path out = fs::path(options_.paths.front()) / hex(fnv1a(input));
      std::ofstream(out, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    }
  }

  // Recent finds are mutated more often than old ones: half of the picks go to the last tenth.
  const std::string& pick_parent() {
    const std::size_t n = corpus_.size();
    if (n > 10 && mutator_->below(2) == 0) return corpus_[n - 1 - mutator_->below(n / 10)];
    return corpus_[mutator_->below(n)];
  }

  bool budget_spent() const {
    if (options_.runs > 0 && inputs_ >= options_.runs) return true;
    if (options_.max_total_time > 0 && seconds() >= options_.max_total_time) return true;
    return false;
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  void print_status_now_and_then() {
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - last_status_).count() < options_.print_every) return;
    last_status_ = now;
    std::fprintf(stderr,
                 "fuzz %s: %.0f s, %" PRIu64 " inputs, corpus %zu, %zu edges, slowest %.1f ms (%.1f ms on the clock), "
                 "rss %zu MiB\n",
                 target_.c_str(), seconds(), inputs_, corpus_.size(), edges_, slowest_cpu_ms_, slowest_wall_ms_,
                 resident_mb());
  }

  void summary() const {
    const double s = seconds();
    std::printf("fuzz %s: %" PRIu64 " inputs in %.0f s (%.0f/s), corpus %zu (+%zu new), %zu edges, slowest %.1f ms "
                "(%.1f ms on the clock), 0 crashes, %zu slow\n",
                target_.c_str(), inputs_, s, s > 0 ? static_cast<double>(inputs_) / s : 0.0, corpus_.size(), found_,
                edges_, slowest_cpu_ms_, slowest_wall_ms_, slow_);
    std::fflush(stdout);
  }

  // Checks every 50 ms that the input being run has not passed the time limit and that the
  // process has not passed the memory limit; on either, writes the input and ends the process.
  void start_watchdog() {
    watchdog_ = std::thread([this] {
      while (!watchdog_stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto started = current_started_ns.load();
        const std::string* input = current_input.load();
        if (started != 0 && input != nullptr && static_cast<double>(now_ns() - started) / 1e9 > options_.timeout) {
          std::fprintf(stderr, "fuzz: an input ran longer than %.0f s\n", options_.timeout);
          write_artifact("timeout", *input);
          std::fflush(stderr);
          _exit(70);
        }
        if (options_.rss_limit_mb > 0 && resident_mb() > options_.rss_limit_mb) {
          std::fprintf(stderr, "fuzz: resident set above %zu MiB\n", options_.rss_limit_mb);
          if (input != nullptr) write_artifact("oom", *input);
          std::fflush(stderr);
          _exit(71);
        }
      }
    });
  }

  void stop_watchdog() {
    watchdog_stop_.store(true);
    if (watchdog_.joinable()) watchdog_.join();
  }

  Options options_;
  std::string target_;
  std::optional<Mutator> mutator_;
  std::vector<std::string> corpus_;
  std::set<std::uint64_t> known_;
  std::vector<unsigned char> seen_ = std::vector<unsigned char>(kMapSize, 0);
  std::size_t found_ = 0;
  std::size_t edges_ = 0;
  std::size_t slow_ = 0;
  std::uint64_t inputs_ = 0;
  double slowest_cpu_ms_ = 0;
  double slowest_wall_ms_ = 0;
  Clock::time_point started_;
  Clock::time_point last_status_;
  std::thread watchdog_;
  std::atomic<bool> watchdog_stop_{false};
};

}  // namespace
}  // namespace quelmo_fuzz

// Called by instrumented code at every edge: counts the edge from the previous place to this one.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  using namespace quelmo_fuzz;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t place = (pc ^ (pc >> 15)) & (kMapSize - 1);
  unsigned char& count = edge_counts[place ^ previous_place];
  if (count != 255) ++count;
  previous_place = place >> 1;
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = quelmo_fuzz::parse_options(arguments);
  if (!options) {
    std::fprintf(stderr, "fuzz: %s\n", options.error().c_str());
    return 2;
  }
  __sanitizer_set_death_callback(quelmo_fuzz::on_death);
  signal(SIGINT, quelmo_fuzz::on_stop_signal);
  signal(SIGTERM, quelmo_fuzz::on_stop_signal);
  signal(SIGPIPE, SIG_IGN);
  return quelmo_fuzz::Driver(std::move(*options)).run(argv[0]);
}
