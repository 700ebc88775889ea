/*
 * Checks the pieces that work out how many CPUs the process may use. These are parsing the cgroup
 * v2 cpu.max text and the v1 quota and period files into a CpuQuota, turning a quota into whole
 * CPUs, and taking the smaller of affinity and quota with a floor of one. They also include
 * parsing text in the /proc/<pid>/cgroup format and reading the tightest limit from a cgroup tree.
 * CgroupTree builds a temporary directory that stands for the cgroup mount, so read_quota_cpus
 * runs against files each case writes. The last two tests use the real process and check only
 * bounds that hold on any host.
 */
#include "agent_async/usable_cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent_async {
namespace {

namespace fs = std::filesystem;

TEST(UsableCpusTest, ReadsTheV2Limit) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<CpuQuota> quota;
  };
  // Only two positive decimal numbers separated by white space give a quota. "max", a sign, a
  // zero, trailing letters, a wrong count of fields, or a quota too large to hold all give none.
  const std::vector<Case> cases = {
      {"OneAndAHalfCpus", "150000 100000\n", CpuQuota{150000, 100000}},
      {"WithoutNewline", "200000 100000", CpuQuota{200000, 100000}},
      {"SurroundingWhiteSpace", "  50000 100000 \n", CpuQuota{50000, 100000}},
      {"NoLimit", "max 100000\n", std::nullopt},
      {"NoLimitWithoutPeriod", "max\n", std::nullopt},
      {"Empty", "", std::nullopt},
      {"Words", "unlimited please\n", std::nullopt},
      {"OneNumber", "150000\n", std::nullopt},
      {"ThreeNumbers", "150000 100000 1\n", std::nullopt},
      {"NegativeQuota", "-1 100000\n", std::nullopt},
      {"SignedQuota", "+150000 100000\n", std::nullopt},
      {"ZeroQuota", "0 100000\n", std::nullopt},
      {"ZeroPeriod", "150000 0\n", std::nullopt},
      {"DigitsThenLetters", "150000x 100000\n", std::nullopt},
      {"Overflow", "99999999999999999999999 100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cpu_max(c.text), c.quota);
  }
}

TEST(UsableCpusTest, ReadsTheV1Limit) {
  struct Case {
    std::string_view name;
    std::string_view quota;
    std::string_view period;
    std::optional<CpuQuota> expected;
  };
  // A v1 quota of -1 means no limit, and any other negative value, malformed text, or an empty or
  // zero period also gives none.
  const std::vector<Case> cases = {
      {"OneAndAHalfCpus", "150000\n", "100000\n", CpuQuota{150000, 100000}},
      {"NoLimit", "-1\n", "100000\n", std::nullopt},
      {"OtherNegative", "-2\n", "100000\n", std::nullopt},
      {"MalformedQuota", "lots\n", "100000\n", std::nullopt},
      {"MalformedPeriod", "150000\n", "often\n", std::nullopt},
      {"EmptyPeriod", "150000\n", "", std::nullopt},
      {"ZeroPeriod", "150000\n", "0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cfs_quota(c.quota, c.period), c.expected);
  }
}

TEST(UsableCpusTest, CountsWholeCpusRoundedUp) {
  struct Case {
    std::string_view name;
    CpuQuota quota;
    std::size_t cpus;
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // The count is quota over period rounded up. For example 150000/100000 = 1.5 gives 2,
  // 200001/100000 gives 3, and 1/1000000 still gives 1. With kMost over 2 the remainder is 1, so
  // the answer must be kMost/2 + 1 without the rounding wrapping around.
  const std::vector<Case> cases = {
      {"Half", {50000, 100000}, 1},
      {"One", {100000, 100000}, 1},
      {"OneAndAHalf", {150000, 100000}, 2},
      {"Two", {200000, 100000}, 2},
      {"JustOverTwo", {200001, 100000}, 3},
      {"Tiny", {1, 1000000}, 1},
      {"Largest", {kMost, 1}, static_cast<std::size_t>(kMost)},
      {"LargestOverTwo", {kMost, 2}, static_cast<std::size_t>(kMost / 2 + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quota_cpus(c.quota), c.cpus);
  }
}

TEST(UsableCpusTest, TheSmallerOfAffinityAndQuotaAtLeastOne) {
  struct Case {
    std::string_view name;
    std::size_t affinity;
    std::optional<std::size_t> quota;
    std::size_t usable;
  };
  // An affinity of 0 means nothing is known. The result is never below 1, even for a quota of 0.
  const std::vector<Case> cases = {
      {"NoQuota", 8, std::nullopt, 8},
      {"QuotaBelowAffinity", 8, 2, 2},
      {"AffinityBelowQuota", 2, 8, 2},
      {"Equal", 4, 4, 4},
      {"NothingKnown", 0, std::nullopt, 1},
      {"ZeroQuota", 4, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_cpu_count(c.affinity, c.quota), c.usable);
  }
}

TEST(UsableCpusTest, FindsTheProcessGroups) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> unified;
    std::optional<std::string> controllers;
    std::optional<std::string> v1_path;
  };
  // Each line is id:controllers:path, and id 0 with empty controllers names the v2 group. A v1
  // line counts only when its comma list holds the item cpu, so cpuset or cpuacct alone give
  // nothing. Colons after the second one stay in the path, and malformed lines are skipped.
  const std::vector<Case> cases = {
      {"UnifiedOnly", "0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", std::nullopt, std::nullopt},
      {"V1Only",
       "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n", std::nullopt,
       "cpu,cpuacct", "/docker/abc"},
      {"Hybrid", "5:cpuset:/\n3:cpu,cpuacct:/system.slice\n0::/system.slice/quelmo.service\n",
       "/system.slice/quelmo.service", "cpu,cpuacct", "/system.slice"},
      {"CpusetIsNotCpu", "5:cpuset:/x\n3:cpuacct:/y\n", std::nullopt, std::nullopt, std::nullopt},
      {"ColonInGroupName", "0::/a:b\n", "/a:b", std::nullopt, std::nullopt},
      {"NamespaceRoot", "0::/\n", "/", std::nullopt, std::nullopt},
      {"Garbage", "nothing here\n\n:\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupPaths paths = parse_proc_cgroup(c.text);
    EXPECT_EQ(paths.unified, c.unified);
    EXPECT_EQ(paths.v1_cpu_controllers, c.controllers);
    EXPECT_EQ(paths.v1_cpu_path, c.v1_path);
  }
}

// A directory tree standing in for /sys/fs/cgroup, removed at the end of the test.
class CgroupTree {
 public:
  // The directory name carries the case name and pid, so cases and parallel test processes stay
  // apart, and anything left at that path is removed first.
  explicit CgroupTree(std::string_view name)
      : root_(fs::temp_directory_path() /
              ("quelmo-cgroup-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~CgroupTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes `text` to `file` (a path below the root), making its directories.
  void write(std::string_view file, std::string_view text) const {
    // relative_path drops any leading slash, so the file always lands below the root.
    const fs::path path = root_ / fs::path(file).relative_path();
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, before the test reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(UsableCpusTest, ReadsTheTightestQuotaOfTheGroupAndItsAncestors) {
  using Files = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string_view name;
    Files files;
    std::string_view proc_cgroup;
    std::optional<std::size_t> cpus;
  };
  // v2 takes the smallest count among the group's cpu.max and its ancestors', so b at 4 under a at
  // 1 gives 1. A group missing below the mount falls back to the mount root's file. A path
  // climbing out with .. never reaches x, leaving the root's 2. v1 files sit in a directory named
  // by the controller list or in cpu, and v1 is read only when v2 gives no limit. Empty group text
  // gives none even though the root has a cpu.max.
  const std::vector<Case> cases = {
      {"V2OwnGroup", {{"a/b/cpu.max", "150000 100000\n"}}, "0::/a/b\n", 2},
      {"V2AncestorTighter",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}},
       "0::/a/b\n",
       1},
      {"V2GroupTighter",
       {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "400000 100000\n"}},
       "0::/a/b\n",
       1},
      {"V2NoLimitAnywhere", {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, "0::/a/b\n",
       std::nullopt},
      {"V2MalformedIsNoLimit", {{"a/cpu.max", "three cpus\n"}}, "0::/a\n", std::nullopt},
      // A container sees its own group as the mount's root, and a path of the host's hierarchy.
      {"V2GroupNotMountedBelowRoot", {{"cpu.max", "300000 100000\n"}}, "0::/docker/abc\n", 3},
      {"V2PathClimbsOutOfTheNamespace",
       {{"cpu.max", "200000 100000\n"}, {"x/cpu.max", "100000 100000\n"}},
       "0::/../x\n",
       2},
      {"V1WhenV2HasNone",
       {{"a/cpu.max", "max 100000\n"},
        {"cpu,cpuacct/d/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/d/cpu.cfs_period_us", "100000\n"}},
       "0::/a\n4:cpu,cpuacct:/d\n",
       3},
      {"V2BeforeV1",
       {{"a/cpu.max", "100000 100000\n"},
        {"cpu,cpuacct/d/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/d/cpu.cfs_period_us", "100000\n"}},
       "0::/a\n4:cpu,cpuacct:/d\n",
       1},
      {"V1NoLimit",
       {{"cpu/d/cpu.cfs_quota_us", "-1\n"}, {"cpu/d/cpu.cfs_period_us", "100000\n"}},
       "4:cpu:/d\n",
       std::nullopt},
      {"V1UnderTheCpuDirectory",
       {{"cpu/d/cpu.cfs_quota_us", "50000\n"}, {"cpu/d/cpu.cfs_period_us", "100000\n"}},
       "4:cpuacct,cpu:/d\n",
       1},
      {"V1QuotaWithoutPeriod", {{"cpu/d/cpu.cfs_quota_us", "50000\n"}}, "4:cpu:/d\n", std::nullopt},
      {"NoFiles", {}, "0::/a/b\n4:cpu:/d\n", std::nullopt},
      {"NoGroups", {{"cpu.max", "100000 100000\n"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh tree under its own name, and the tree is removed when it leaves
    // scope at the end of the iteration.
    const CgroupTree tree(c.name);
    for (const auto& [file, text] : c.files) tree.write(file, text);
    EXPECT_EQ(read_quota_cpus(tree.root(), parse_proc_cgroup(c.proc_cgroup)), c.cpus);
  }
}

// The process's own count lies between one and its affinity mask, whatever host runs the test.
TEST(UsableCpusTest, TheProcessCountIsBoundedByItsAffinity) {
  const std::optional<std::size_t> affinity = affinity_cpus();
  // The real process's affinity mask must be readable and must allow at least one CPU.
  ASSERT_TRUE(affinity.has_value());
  EXPECT_GE(*affinity, 1U);
  const std::size_t usable = usable_cpus();
  EXPECT_GE(usable, 1U);
  // A quota can only lower the count, so usable never exceeds affinity, whatever limits the host
  // sets.
  EXPECT_LE(usable, *affinity);
}

// A thread whose mask allows one CPU counts one, however many the host has.
TEST(UsableCpusTest, AMaskOfOneCpuCountsOne) {
  std::optional<std::size_t> affinity;
  std::size_t usable = 0;
  int pinned = -1;
  // Pinning happens on a separate thread, so the narrowed mask applies to that thread and not to
  // the rest of the test process.
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the mask cannot be read, pinned stays -1 and the assertion below fails.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Taking the first allowed CPU keeps the new mask a subset of the old one, so
    // sched_setaffinity can accept it.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    pinned = ::sched_setaffinity(0, sizeof one, &one);
    // Both counts are taken on the pinned thread, where the one-CPU mask is in effect.
    affinity = affinity_cpus();
    usable = usable_cpus();
  }).join();
  ASSERT_EQ(pinned, 0);
  EXPECT_EQ(affinity, std::optional<std::size_t>(1));
  EXPECT_EQ(usable, 1U);
}

}  // namespace
}  // namespace agent_async
