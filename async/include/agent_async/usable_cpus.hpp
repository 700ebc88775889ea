#pragma once

// How many CPUs this process may use: the CPUs of its affinity mask, bounded by the CPU
// bandwidth quota of its control group (cgroup v2 "cpu.max"; cgroup v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us" where no v2 quota applies). A container limited to two CPUs on a 64-core
// host counts two, where std::thread::hardware_concurrency counts 64. The program sizes its
// thread pools from it. The readers of the kernel's files are pure functions over their text;
// only `affinity_cpus`, `read_quota_cpus` and `usable_cpus` touch the system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent_async {

// A CPU bandwidth limit: `quota_us` microseconds of CPU time in every `period_us` microseconds,
// both above 0.
struct CpuQuota {
  std::uint64_t quota_us = 0;
  std::uint64_t period_us = 0;

  friend bool operator==(const CpuQuota&, const CpuQuota&) = default;
};

// The limit in the text of a cgroup v2 "cpu.max" file: "{quota} {period}", each a decimal
// number above 0, surrounding white space ignored. None when there is no limit ("max", with or
// without a period) and when the text is malformed (anything else), which counts as no limit.
[[nodiscard]] std::optional<CpuQuota> parse_cpu_max(std::string_view text);

// The limit in the texts of the cgroup v1 files "cpu.cfs_quota_us" (`quota`) and
// "cpu.cfs_period_us" (`period`), each a decimal number, surrounding white space ignored. None
// when there is no limit (the quota "-1") and when either text is malformed or 0.
[[nodiscard]] std::optional<CpuQuota> parse_cfs_quota(std::string_view quota, std::string_view period);

// Whole CPUs a limit allows: the quota over the period rounded up, at least 1 (a quota of 1.5
// CPUs lets two threads run, each some of the time).
[[nodiscard]] std::size_t quota_cpus(CpuQuota quota) noexcept;

// Where this process sits in the control-group hierarchies, from the text of
// "/proc/self/cgroup" (lines "{id}:{controllers}:{path}").
struct CgroupPaths {
  // The path in the unified (v2) hierarchy: the line "0::{path}".
  std::optional<std::string> unified;
  // The controller list ("cpu,cpuacct") and path of the v1 hierarchy whose controllers include
  // "cpu".
  std::optional<std::string> v1_cpu_controllers;
  std::optional<std::string> v1_cpu_path;
};

// The paths named in `text`; a line that does not have the form above is skipped. Pure.
[[nodiscard]] CgroupPaths parse_proc_cgroup(std::string_view text);

// Whole CPUs that the control groups of `paths` allow, read below `root` (where the control-group
// file systems are mounted, "/sys/fs/cgroup"): the tightest quota of the process's group and its
// ancestors, as `quota_cpus` counts it. The v2 files are read first ("{root}/{path}/cpu.max" up to
// "{root}/cpu.max"); v1 ones ("{root}/{controllers}/{path}/cpu.cfs_quota_us" and the period beside
// it, then the same under "{root}/cpu") only when no v2 file sets a limit. A path holding ".."
// (a group outside the process's namespace) is read at the mount's root only. None when no file
// sets a limit; a file that is missing or malformed sets none. Blocks on the files; any thread.
[[nodiscard]] std::optional<std::size_t> read_quota_cpus(const std::filesystem::path& root, const CgroupPaths& paths);

// The number of CPUs in this process's affinity mask (sched_getaffinity); none when the system
// does not tell. Any thread.
[[nodiscard]] std::optional<std::size_t> affinity_cpus();

// The CPUs usable by a process whose affinity mask holds `affinity` CPUs and whose quota allows
// `quota` whole CPUs (none: no quota): the smaller, at least 1. Pure.
[[nodiscard]] std::size_t usable_cpu_count(std::size_t affinity, std::optional<std::size_t> quota) noexcept;

// The CPUs this process may use now: `usable_cpu_count` of `affinity_cpus` (the hardware's
// thread count when the mask cannot be read) and the quota `read_quota_cpus` finds under
// "/sys/fs/cgroup" for the paths of "/proc/self/cgroup". At least 1; never fails. Reads a few
// small files: call it at start-up, not on an io thread.
[[nodiscard]] std::size_t usable_cpus();

}  // namespace agent_async
