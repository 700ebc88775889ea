/*
 * Counts the CPUs this process may really use: the smaller of the CPUs in its scheduler affinity
 * mask and the CPU bandwidth its cgroup allows, never less than one. `usable_cpus` reads the
 * process's cgroup membership, parses it into a unified path and a v1 cpu-controller path, then
 * walks each group and its ancestors under the cgroup mount and keeps the tightest quota found.
 * Unified `cpu.max` files are tried first; the v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` pair
 * is read only when no unified limit turned up. The parsers take text and the reader takes a root
 * path, so each step can be driven on its own.
 */
#include "agent_async/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace agent_async {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWhiteSpace = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  // Empty or all-whitespace text gives an empty view here, before `find_last_not_of` is reached.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// A decimal number made of digits only, the whole text.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects overflow, a sign and any trailing text, so "max" or "-1" is no number at all.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "a,,b" gives "a", "", "b" and "" gives one empty part; callers skip or reject
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<CpuQuota> positive_quota(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  // A missing or zero quota or period means no limit, which covers "max" in `cpu.max` and "-1" in
  // `cpu.cfs_quota_us`.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit and failbit; only `bad` marks a read that broke.
  if (file.bad()) return std::nullopt;
  return text;
}

// `base` joined with the group path and each of its ancestors, deepest first, `base` last. A
// path that climbs ("..") names a group outside the mount: only `base` is given then.
std::vector<fs::path> group_and_ancestors(const fs::path& base, std::string_view group) {
  std::vector<std::string_view> names;
  bool climbs = false;
  for (std::string_view name : split(group, '/')) {
    if (name.empty()) continue;
    if (name == ".." || name == ".") climbs = true;
    names.push_back(name);
  }
  if (climbs) names.clear();
  std::vector<fs::path> dirs;
  // Depth runs from the number of names down to zero, so group "/a/b" gives base/a/b, base/a,
  // base; `depth-- > 0` stops without wrapping the unsigned count.
  for (std::size_t depth = names.size() + 1; depth-- > 0;) {
    fs::path dir = base;
    for (std::size_t i = 0; i < depth; ++i) dir /= fs::path(std::string(names[i]));
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

void keep_tighter(std::optional<std::size_t>& tightest, std::optional<CpuQuota> quota) {
  if (!quota) return;
  const std::size_t cpus = quota_cpus(*quota);
  // Fewer CPUs is tighter; the first quota found seeds the result.
  tightest = tightest ? std::min(*tightest, cpus) : cpus;
}

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

}  // namespace

std::optional<CpuQuota> parse_cpu_max(std::string_view text) {
  // "150000 100000\n" gives quota 150000 and period 100000; any count of fields other than two is
  // no limit.
  const std::vector<std::string_view> fields = split(trim(text), ' ');
  if (fields.size() != 2) return std::nullopt;
  return positive_quota(parse_number(fields[0]), parse_number(fields[1]));
}

std::optional<CpuQuota> parse_cfs_quota(std::string_view quota, std::string_view period) {
  return positive_quota(parse_number(trim(quota)), parse_number(trim(period)));
}

std::size_t quota_cpus(CpuQuota quota) noexcept {
  if (quota.period_us == 0) return 1;
  // Rounds up: 150000 over 100000 is 1 plus a remainder, so 2; 50000 over 100000 is 0 plus a
  // remainder, so 1.
  const std::uint64_t whole = quota.quota_us / quota.period_us + (quota.quota_us % quota.period_us != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(whole, 1));
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths paths;
  for (std::string_view line : split(text, '\n')) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // A group's name may hold a colon: the path is the rest of the line.
    const std::string_view path = line.substr(second + 1);
    // A line reads "id:controllers:path"; "0::" with no controllers is the unified hierarchy.
    if (id == "0" && controllers.empty()) {
      paths.unified = std::string(path);
      continue;
    }
    const auto names = split(controllers, ',');
    // Matches "cpu" as a whole name in the comma list, so "cpu,cpuacct" counts and "cpuset" does
    // not; a later matching line replaces an earlier one.
    if (std::find(names.begin(), names.end(), "cpu") != names.end()) {
      paths.v1_cpu_controllers = std::string(controllers);
      paths.v1_cpu_path = std::string(path);
    }
  }
  return paths;
}

std::optional<std::size_t> read_quota_cpus(const fs::path& root, const CgroupPaths& paths) {
  std::optional<std::size_t> tightest;
  if (paths.unified) {
    for (const fs::path& dir : group_and_ancestors(root, *paths.unified)) {
      if (auto text = read_text(dir / "cpu.max")) keep_tighter(tightest, parse_cpu_max(*text));
    }
  }
  if (tightest || !paths.v1_cpu_controllers || !paths.v1_cpu_path) return tightest;
  // The v1 controller is looked for both under a directory named for its whole controller list and
  // under plain "cpu", and the tightest over both is kept.
  for (const fs::path& base : {root / *paths.v1_cpu_controllers, root / "cpu"}) {
    for (const fs::path& dir : group_and_ancestors(base, *paths.v1_cpu_path)) {
      auto quota = read_text(dir / "cpu.cfs_quota_us");
      auto period = read_text(dir / "cpu.cfs_period_us");
      if (quota && period) keep_tighter(tightest, parse_cfs_quota(*quota, *period));
    }
  }
  return tightest;
}

std::optional<std::size_t> affinity_cpus() {
  // The mask is asked for with room for more CPUs each time the kernel finds it too small.
  for (std::size_t room = CPU_SETSIZE; room <= (std::size_t{1} << 20); room *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(static_cast<int>(room)));
    if (!set) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<int>(room));
    CPU_ZERO_S(bytes, set.get());
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      if (count <= 0) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::size_t usable_cpu_count(std::size_t affinity, std::optional<std::size_t> quota) noexcept {
  const std::size_t usable = quota ? std::min(affinity, *quota) : affinity;
  return std::max<std::size_t>(usable, 1);
}

std::size_t usable_cpus() {
  const std::size_t affinity =
      affinity_cpus().value_or(std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
  // Without a readable `/proc/self/cgroup` the text is empty, no path is found and only affinity
  // counts.
  const CgroupPaths paths = parse_proc_cgroup(read_text("/proc/self/cgroup").value_or(std::string()));
  return usable_cpu_count(affinity, read_quota_cpus("/sys/fs/cgroup", paths));
}

}  // namespace agent_async
