// Speed of the copy `install-skill` makes of a local skill: `agent_cli::copy_dir_recursive` of a
// tree of 1 000 files holding 64 MiB in all (ten folders of 100 files), beside
// `std::filesystem::copy` with `copy_options::recursive` of the same tree. Each iteration copies
// into a fresh destination on the same file system; removing it is not timed.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "agent_cli/skill_commands.hpp"
#include "support/registration.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 1000;
constexpr std::size_t kFolders = 10;
constexpr std::size_t kTotalBytes = std::size_t{64} << 20;

// The source tree, made once per program in a directory of its own and removed at exit.
class SourceTree {
 public:
  SourceTree() {
    std::string pattern = (fs::temp_directory_path() / "quelmo-bench-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    const std::string content(kTotalBytes / kFiles, 'x');
    for (std::size_t file = 0; file < kFiles; ++file) {
      const fs::path folder = source() / ("folder-" + std::to_string(file % kFolders));
      fs::create_directories(folder);
      std::ofstream(folder / ("file-" + std::to_string(file)), std::ios::binary) << content;
    }
  }
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;
  ~SourceTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  fs::path source() const { return root_ / "source"; }
  fs::path destination() const { return root_ / "destination"; }

 private:
  fs::path root_;
};

const SourceTree& tree() {
  static const SourceTree shared;
  return shared;
}

template <typename Copy>
void copy_each_iteration(benchmark::State& state, Copy copy) {
  const SourceTree& files = tree();
  for (auto _ : state) {
    if (!copy(files.source(), files.destination())) {
      state.SkipWithError("copy failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(files.destination());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void BM_CopyDirRecursive(benchmark::State& state) {
  copy_each_iteration(state, [](const fs::path& from, const fs::path& to) {
    return agent_cli::copy_dir_recursive(from, to).has_value();
  });
}
QUELMO_BENCHMARK(BM_CopyDirRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilesystemCopyRecursive(benchmark::State& state) {
  copy_each_iteration(state, [](const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy(from, to, fs::copy_options::recursive, error);
    return !error;
  });
}
QUELMO_BENCHMARK(BM_FilesystemCopyRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
