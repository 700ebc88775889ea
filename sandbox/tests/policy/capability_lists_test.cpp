/*
 * Checks the helpers that combine capability lists. extend_unique appends only entries not yet
 * present, and unite applies it to each of the five lists of a Sandbox. keep_intersection and
 * intersect keep the candidates that some pattern covers, in candidate order. Appending compares
 * exact text, while intersecting uses glob coverage.
 */
#include "agent_sandbox/policy/capability_lists.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_sandbox::policy {
namespace {

using agent_proto::Sandbox;
using List = std::vector<std::string>;

TEST(CapabilityListsTest, ExtendUniqueAddsEachNewEntryOnce) {
  struct Case {
    std::string_view name;
    List list;
    List added;
    List result;
  };
  const std::vector<Case> cases = {
      {"BothEmpty", {}, {}, {}},
      {"IntoEmpty", {}, {"a", "b"}, {"a", "b"}},
      {"RepeatedInAddedOnce", {}, {"a", "a", "b", "a"}, {"a", "b"}},
      {"ExistingDuplicatesStay", {"a", "a", "b"}, {"b", "c", "c", "a"}, {"a", "a", "b", "c"}},
      {"OrderOfListKept", {"z", "y"}, {"x", "y"}, {"z", "y", "x"}},
      {"ComparedExactly", {"/data/*"}, {"/data/x", "/Data/*"}, {"/data/*", "/data/x", "/Data/*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List list = c.list;
    extend_unique(list, c.added);
    EXPECT_EQ(list, c.result);
  }
}

TEST(CapabilityListsTest, UniteWorksListForList) {
  const Sandbox base{{"/r"}, {"/w"}, {"host"}, {"sh"}, {"HOME", "HOME"}};
  const Sandbox added{{"/r", "/r2"}, {}, {"host", "other"}, {"python3"}, {"HOME", "LANG"}};
  const Sandbox united = unite(base, added);
  // In the env list the base's repeated "HOME" stays twice and only "LANG" is appended.
  EXPECT_EQ(united, (Sandbox{{"/r", "/r2"}, {"/w"}, {"host", "other"}, {"sh", "python3"}, {"HOME", "HOME", "LANG"}}));
}

TEST(CapabilityListsTest, KeepIntersectionKeepsCoveredCandidatesInOrder) {
  struct Case {
    std::string_view name;
    List candidates;
    List patterns;
    List kept;
  };
  const std::vector<Case> cases = {
      {"NoPatterns", {"/data/x"}, {}, {}},
      {"NoCandidates", {}, {"*"}, {}},
      {"IdenticalEntry", {"python3", "sh"}, {"sh"}, {"sh"}},
      {"PatternCovers", {"/data/x", "/etc/passwd", "/data/y/z"}, {"/data/*"}, {"/data/x", "/data/y/z"}},
      {"CandidateDuplicatesStay", {"/data/x", "/data/x"}, {"/data/*", "/data/x"}, {"/data/x", "/data/x"}},
      {"CandidateOrderNotPatternOrder", {"b", "a"}, {"a", "b"}, {"b", "a"}},
      {"WildcardCandidateNeedsIdenticalOrMatching", {"/data/*", "/srv/*"}, {"/data/*", "/srv/a"}, {"/data/*"}},
      {"InvalidPatternOnlyIdentical", {"[x", "x"}, {"[x"}, {"[x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_intersection(c.candidates, c.patterns), c.kept);
  }
}

TEST(CapabilityListsTest, IntersectWorksListForList) {
  const Sandbox candidate{{"/data/a", "/etc/x"}, {"/tmp/out"}, {"api.example.com"}, {"sh", "rm"}, {"HOME"}};
  const Sandbox patterns{{"/data/*"}, {}, {"*.example.com"}, {"sh"}, {"HOME", "PATH"}};
  EXPECT_EQ(intersect(candidate, patterns), (Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"sh"}, {"HOME"}}));
}

}  // namespace
}  // namespace agent_sandbox::policy
