/*
 * Checks PolicyResolver::resolve and the widening checks. resolve builds granted lists from the
 * configured defaults, the principal's scope entry, then each matching call scope taken from the
 * last listed to the first. It keeps the declared entries the granted lists cover, comparing paths
 * in normal form, and then narrows that result by any per-run override. The mode comes from the
 * first listed scope that sets one, else the principal's entry, else the configuration. Labels
 * name each layer that applied, and refusals carry a code, message and JSON details.
 */
#include "agent_sandbox/policy/policy_resolver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::policy {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Sandbox;
using agent_proto::SandboxOverride;
using List = std::vector<std::string>;
using test_support::ScopedEnv;

// Copies the five Sandbox lists, in the order fs_read, fs_write, net, exec, env, into the allow
// fields of one table entry, with an optional mode. Every layer in the cases is written through
// it.
SandboxLevelOverride level(std::optional<SandboxMode> mode, Sandbox lists) {
  SandboxLevelOverride entry;
  entry.mode = mode;
  entry.allow_fs_read = lists.fs_read;
  entry.allow_fs_write = lists.fs_write;
  entry.allow_net = lists.net;
  entry.allow_exec = lists.exec;
  entry.allow_env = lists.env;
  return entry;
}

// One configuration with an entry in every table.
SandboxConfig layered_config() {
  // No mode is set here, so resolve falls back to the configuration's own mode, which the cases
  // expect to be enforce.
  SandboxConfig config;
  config.default_allow_fs_read = {"/usr/*", "/data/*"};
  config.default_allow_net = {"api.example.com"};
  config.default_allow_exec = {"python3"};
  config.principal_scopes["admin"] = level(SandboxMode::audit, Sandbox{{}, {}, {}, {"sh"}, {}});
  config.principal_scopes["reader"] = level(std::nullopt, Sandbox{{"/srv/*"}, {}, {}, {}, {}});
  config.tools["fetch"] = level(std::nullopt, Sandbox{{}, {}, {"*.example.org"}, {}, {}});
  config.skills["pdf"] = level(SandboxMode::bypass, Sandbox{{}, {"/tmp/pdf"}, {}, {"pdftotext", "python3"}, {}});
  config.skills["plain"] = level(std::nullopt, Sandbox{{}, {}, {}, {}, {"HOME"}});
  config.workers["w"] = level(SandboxMode::audit, Sandbox{{}, {}, {}, {}, {"LANG"}});
  config.extensions["ext"] = level(SandboxMode::enforce, Sandbox{});
  config.teams["t"] = level(std::nullopt, Sandbox{{}, {}, {"db.internal"}, {}, {}});
  return config;
}

// What every case declares unless it says otherwise.
const Sandbox kDeclared{{"/data/a", "/etc/passwd", "/srv/x"},
                        {"/tmp/pdf"},
                        {"api.example.com", "x.example.org", "db.internal"},
                        {"python3", "sh", "pdftotext"},
                        {"HOME", "LANG"}};

// The granted lists when neither a principal nor a call scope adds to layered_config's defaults.
const Sandbox kDefaults{{"/usr/*", "/data/*"}, {}, {"api.example.com"}, {"python3"}, {}};

// One resolve run: config, call scopes, principal and per-run override as input; effective,
// granted, labels and mode as expected output.
struct Case {
  std::string_view name;
  SandboxConfig config;
  std::vector<ResolvedScope> scopes;
  std::optional<std::string> principal;
  std::optional<SandboxOverride> per_run;
  Sandbox effective;
  Sandbox granted;
  List labels;
  SandboxMode mode;
  Sandbox declared = kDeclared;
};

TEST(PolicyResolverTest, LayersAreAppliedInOrder) {
  const ScopedEnv home("HOME", "/home/u");
  // twice repeats an entry within one default list and adds a skill that mostly repeats earlier
  // layers; tilde grants a home-relative read pattern.
  SandboxConfig twice = layered_config();
  twice.default_allow_env = {"HOME", "HOME"};
  twice.skills["dup"] = level(std::nullopt, Sandbox{{"/data/*", "/srv/*"}, {}, {}, {"python3", "sh", "sh"}, {"HOME"}});
  SandboxConfig tilde;
  tilde.default_allow_fs_read = {"~/*"};
  tilde.default_allow_fs_write = {"/tmp/out"};

  // Effective lists are the declared entries that granted covers, in declared order: with no
  // layers, "/etc/passwd" and "/srv/x" drop out because no default pattern matches them. Passing
  // skill.pdf then worker.w gives labels worker.w then skill.pdf, yet mode bypass from skill.pdf.
  // Swapping them gives audit, so the first listed scope with a mode decides.
  const std::vector<Case> cases = {
      {"NoLayers", layered_config(), {}, std::nullopt, std::nullopt,
       Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3"}, {}}, kDefaults, {"global"}, SandboxMode::enforce},
      {"BuiltInConfigGrantsNothing", SandboxConfig{}, {ResolvedScope("skill", "pdf")}, "admin", std::nullopt,
       Sandbox{}, Sandbox{}, {"global"}, SandboxMode::enforce},
      {"PrincipalScope", layered_config(), {}, "admin", std::nullopt,
       Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3", "sh"}, {}},
       Sandbox{{"/usr/*", "/data/*"}, {}, {"api.example.com"}, {"python3", "sh"}, {}},
       {"global", "principal_scope.admin"}, SandboxMode::audit},
      {"PrincipalScopeWithoutEntry", layered_config(), {}, "nobody", std::nullopt,
       Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3"}, {}}, kDefaults, {"global"}, SandboxMode::enforce},
      {"CallScopesLastFirst", layered_config(), {ResolvedScope("skill", "pdf"), ResolvedScope("worker", "w")},
       std::nullopt, std::nullopt,
       Sandbox{{"/data/a"}, {"/tmp/pdf"}, {"api.example.com"}, {"python3", "pdftotext"}, {"LANG"}},
       Sandbox{{"/usr/*", "/data/*"}, {"/tmp/pdf"}, {"api.example.com"}, {"python3", "pdftotext"}, {"LANG"}},
       {"global", "worker.w", "skill.pdf"}, SandboxMode::bypass},
      {"FirstScopeWithModeWins", layered_config(), {ResolvedScope("worker", "w"), ResolvedScope("skill", "pdf")},
       std::nullopt, std::nullopt,
       Sandbox{{"/data/a"}, {"/tmp/pdf"}, {"api.example.com"}, {"python3", "pdftotext"}, {"LANG"}},
       Sandbox{{"/usr/*", "/data/*"}, {"/tmp/pdf"}, {"api.example.com"}, {"python3", "pdftotext"}, {"LANG"}},
       {"global", "skill.pdf", "worker.w"}, SandboxMode::audit},
      {"CallScopeModeBeatsPrincipal", layered_config(), {ResolvedScope("extension", "ext")}, "admin", std::nullopt,
       Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3", "sh"}, {}},
       Sandbox{{"/usr/*", "/data/*"}, {}, {"api.example.com"}, {"python3", "sh"}, {}},
       {"global", "principal_scope.admin", "extension.ext"}, SandboxMode::enforce},
      {"PrincipalModeKeptWhenScopesSetNone", layered_config(),
       {ResolvedScope("skill", "plain"), ResolvedScope("team", "t")}, "admin", std::nullopt,
       Sandbox{{"/data/a"}, {}, {"api.example.com", "db.internal"}, {"python3", "sh"}, {"HOME"}},
       Sandbox{{"/usr/*", "/data/*"}, {}, {"api.example.com", "db.internal"}, {"python3", "sh"}, {"HOME"}},
       {"global", "principal_scope.admin", "team.t", "skill.plain"}, SandboxMode::audit},
      {"EveryMatchingScopeApplies", layered_config(),
       {ResolvedScope("tool", "fetch"), ResolvedScope("team", "t"), ResolvedScope("skill", "plain")}, "reader",
       std::nullopt,
       Sandbox{{"/data/a", "/srv/x"}, {}, {"api.example.com", "x.example.org", "db.internal"}, {"python3"}, {"HOME"}},
       Sandbox{{"/usr/*", "/data/*", "/srv/*"},
               {},
               {"api.example.com", "db.internal", "*.example.org"},
               {"python3"},
               {"HOME"}},
       {"global", "principal_scope.reader", "skill.plain", "team.t", "tool.fetch"}, SandboxMode::enforce},
      {"UnrecognisedKindsAndNamesAddNothing", layered_config(),
       {ResolvedScope("pipeline", "pdf"), ResolvedScope("Skill", "pdf"), ResolvedScope("skill", "PDF"),
        ResolvedScope("skill", "missing")},
       std::nullopt, std::nullopt, Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3"}, {}}, kDefaults,
       {"global"}, SandboxMode::enforce},
      {"DuplicatesAcrossLayersOnceWithinADefaultTwice", twice, {ResolvedScope("skill", "dup")}, "admin", std::nullopt,
       Sandbox{{"/data/a", "/srv/x"}, {}, {"api.example.com"}, {"python3", "sh"}, {"HOME"}},
       Sandbox{{"/usr/*", "/data/*", "/srv/*"}, {}, {"api.example.com"}, {"python3", "sh"}, {"HOME", "HOME"}},
       {"global", "principal_scope.admin", "skill.dup"}, SandboxMode::audit},
      {"DeclaredWildcardStaysOnlyWhenCovered", layered_config(), {}, std::nullopt, std::nullopt,
       Sandbox{{"/data/*", "/usr/*x"}, {}, {}, {}, {}}, kDefaults, {"global"}, SandboxMode::enforce,
       Sandbox{{"/data/*", "/usr/*x", "/srv/*", "/*"}, {}, {"*.example.com"}, {}, {}}},
      {"PathsComparedInNormalForm", tilde, {}, std::nullopt, std::nullopt,
       Sandbox{{"/home/u/notes", "/home/u/a/b"}, {"/tmp/out"}, {}, {}, {}},
       Sandbox{{"~/*"}, {"/tmp/out"}, {}, {}, {}}, {"global"}, SandboxMode::enforce,
       Sandbox{{"~/notes", "/home/u//a/./b/"}, {"/tmp/out/", "/tmp/other"}, {}, {}, {}}},
      {"PerRunOverrideNarrows", layered_config(), {}, std::nullopt,
       SandboxOverride{{"/data/a"}, {}, {"api.example.com"}, {}, {}},
       Sandbox{{"/data/a"}, {}, {"api.example.com"}, {}, {}}, kDefaults, {"global", "per_run_override"},
       SandboxMode::enforce, Sandbox{{"/data/a", "/data/b"}, {}, {"api.example.com"}, {"python3"}, {}}},
      {"EmptyPerRunOverrideEmptiesEverything", layered_config(), {}, std::nullopt, SandboxOverride{}, Sandbox{},
       kDefaults, {"global", "per_run_override"}, SandboxMode::enforce},
      {"OverrideEntryUnderAWildcardRemovesTheWildcard", layered_config(), {}, std::nullopt,
       SandboxOverride{{"/data/x"}, {}, {}, {}, {}}, Sandbox{}, kDefaults, {"global", "per_run_override"},
       SandboxMode::enforce, Sandbox{{"/data/*"}, {}, {}, {}, {}}},
      {"OverridePatternKeepsWhatItCovers", layered_config(), {}, std::nullopt,
       SandboxOverride{{"/data/*"}, {}, {}, {"python3"}, {}}, Sandbox{{"/data/*", "/data/a"}, {}, {}, {"python3"}, {}},
       kDefaults, {"global", "per_run_override"}, SandboxMode::enforce,
       Sandbox{{"/data/*", "/data/a"}, {}, {}, {"python3"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> principal;
    if (c.principal) principal = *c.principal;
    auto resolved = PolicyResolver::resolve(c.config, c.declared, c.scopes, principal, c.per_run);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
    EXPECT_EQ(resolved->effective, c.effective);
    EXPECT_EQ(resolved->granted, c.granted);
    // declared comes back exactly as passed, not in normal form.
    EXPECT_EQ(resolved->declared, c.declared);
    // Only layers that exist add a label. An unknown principal, an unknown kind such as
    // "pipeline", and a kind or name that differs only in case add neither a label nor entries.
    EXPECT_EQ(resolved->scopes, c.labels);
    EXPECT_EQ(resolved->mode, c.mode);
  }
}

// Setting config.mode to audit or bypass changes only the reported mode; for these inputs the
// lists and labels equal those of the enforce run.
TEST(PolicyResolverTest, ModeDoesNotChangeTheLists) {
  const std::vector<ResolvedScope> scopes = {ResolvedScope("tool", "fetch")};
  SandboxConfig config = layered_config();
  auto enforce = PolicyResolver::resolve(config, kDeclared, scopes, "reader", std::nullopt);
  ASSERT_TRUE(enforce.has_value());
  for (const SandboxMode mode : {SandboxMode::audit, SandboxMode::bypass}) {
    config.mode = mode;
    auto other = PolicyResolver::resolve(config, kDeclared, scopes, "reader", std::nullopt);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->mode, mode);
    EXPECT_EQ(other->effective, enforce->effective);
    EXPECT_EQ(other->granted, enforce->granted);
    EXPECT_EQ(other->scopes, enforce->scopes);
  }
}

// One resolve call that must fail, with the code, message and JSON details it must report.
struct RefusalCase {
  std::string_view name;
  Sandbox declared;
  std::optional<SandboxOverride> per_run;
  FrameworkErrorCode code;
  std::string message;
  std::string details;
};

TEST(PolicyResolverTest, RefusesWideningOverridesAndPathsWithoutNormalForm) {
  const ScopedEnv home("HOME", "/home/u");
  // Lists are checked in the order fs_read, fs_write, net, exec, env, and only the first widening
  // is reported: net, exec and env all widen, but net is named. The details hold the whole
  // override list, not just the uncovered entries.
  const std::vector<RefusalCase> cases = {
      {"OverrideOnEmptyCapability", Sandbox{{"/data/a"}, {}, {}, {}, {}}, SandboxOverride{{}, {}, {"x"}, {}, {}},
       FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'net'; only narrowing is allowed.",
       R"({"capability":"net","current_policy":[],"requested":["x"]})"},
      {"FirstWideningInOrder", Sandbox{{"/data/a"}, {}, {"api.example.com"}, {"python3"}, {}},
       SandboxOverride{{"/data/a"}, {}, {"evil.example.net"}, {"rm"}, {"SECRET"}},
       FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'net'; only narrowing is allowed.",
       R"({"capability":"net","current_policy":["api.example.com"],"requested":["evil.example.net"]})"},
      {"OverrideEntryNotCovered", Sandbox{{"/data/a"}, {}, {}, {}, {}},
       SandboxOverride{{"/data/a", "/etc/passwd"}, {}, {}, {}, {}}, FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'fs_read'; only narrowing is allowed.",
       R"({"capability":"fs_read","current_policy":["/data/a"],"requested":["/data/a","/etc/passwd"]})"},
      {"OverrideEnvOnEmptyCurrent", Sandbox{}, SandboxOverride{{}, {}, {}, {}, {"A", "B"}},
       FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'env'; only narrowing is allowed.",
       R"({"capability":"env","current_policy":[],"requested":["A","B"]})"},
      {"OverridePathWithParent", Sandbox{{"/data/*"}, {}, {}, {}, {}},
       SandboxOverride{{"/data/a/../../etc"}, {}, {}, {}, {}}, FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'fs_read'; only narrowing is allowed.",
       R"({"capability":"fs_read","current_policy":["/data/*"],"requested":["/data/a/../../etc"]})"},
      {"DeclaredPathWithParent", Sandbox{{"/data/a", "/data/../etc/shadow"}, {}, {}, {}, {}}, std::nullopt,
       FrameworkErrorCode::SandboxDenied,
       "Sandbox: capability 'fs_read' for '/data/../etc/shadow' was rejected by the (declared n granted) "
       "intersection.",
       R"({"attempted_target":"/data/../etc/shadow","capability":"fs_read",)"
       R"("declared":["/data/a","/data/../etc/shadow"],"granted":["/usr/*","/data/*"]})"},
      {"DeclaredPathWithNul", Sandbox{{std::string("/data/\0", 7)}, {}, {}, {}, {}}, std::nullopt,
       FrameworkErrorCode::SandboxDenied,
       std::string("Sandbox: capability 'fs_read' for '/data/") + '\0' +
           "' was rejected by the (declared n granted) intersection.",
       R"({"attempted_target":"/data/\u0000","capability":"fs_read",)"
       R"("declared":["/data/\u0000"],"granted":["/usr/*","/data/*"]})"},
      {"DeclaredRelativeWritePath", Sandbox{{}, {"out"}, {}, {}, {}}, std::nullopt, FrameworkErrorCode::SandboxDenied,
       "Sandbox: capability 'fs_write' for 'out' was rejected by the (declared n granted) intersection.",
       R"({"attempted_target":"out","capability":"fs_write","declared":["out"],"granted":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = PolicyResolver::resolve(layered_config(), c.declared, {}, std::nullopt, c.per_run);
    // A declared path without normal form is an error, not a dropped entry. By contrast,
    // "/etc/passwd" in kDeclared normalises but is not granted, so it is simply left out. The
    // error holds even for "out", whose granted fs_write list is empty. A NUL byte stays raw in
    // the message but is escaped in the JSON details.
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().code, c.code);
    EXPECT_EQ(resolved.error().message, c.message);
    ASSERT_TRUE(resolved.error().details.has_value());
    EXPECT_EQ(*resolved.error().details, Json::parse(c.details));
    EXPECT_FALSE(resolved.error().retryable);
  }
}

TEST(PolicyResolverTest, CheckAcceptsOnlyNarrowingLists) {
  struct CheckCase {
    std::string_view name;
    List current;
    List requested;
    bool passes;
  };
  const std::vector<CheckCase> cases = {
      {"EmptyRequestPasses", {}, {}, true},
      {"EmptyRequestOnFullPasses", {"a"}, {}, true},
      {"AnythingOnEmptyFails", {}, {"a"}, false},
      {"IdenticalPasses", {"a", "b"}, {"b"}, true},
      {"CoveredByPatternPasses", {"/data/*"}, {"/data/x", "/data/y/z"}, true},
      {"OneUncoveredFails", {"/data/*"}, {"/data/x", "/etc/x"}, false},
      {"WiderPatternFails", {"/data/x*"}, {"/data/*"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check("fs_read", c.current, c.requested);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().code, FrameworkErrorCode::SandboxOverrideWidening);
    }
  }
}

TEST(PolicyResolverTest, CheckNoWideningComparesPathsInTheirNormalForm) {
  const ScopedEnv home("HOME", "/home/u");
  const Sandbox effective{{"/data/*"}, {"/home/u/out"}, {"api.example.com"}, {}, {}};
  struct WideningCase {
    std::string_view name;
    SandboxOverride per_run;
    std::optional<std::string> widened;  // the capability refused
  };
  const std::vector<WideningCase> cases = {
      {"Narrows", SandboxOverride{{"/data/x"}, {}, {"api.example.com"}, {}, {}}, std::nullopt},
      {"NarrowsInNormalForm", SandboxOverride{{"/data//x/."}, {"~/out"}, {}, {}, {}}, std::nullopt},
      {"FirstWideningInOrder", SandboxOverride{{"/etc"}, {"/tmp"}, {}, {}, {}}, "fs_read"},
      {"ParentEscapesThePattern", SandboxOverride{{"/data/a/../../etc"}, {}, {}, {}, {}}, "fs_read"},
      {"RelativePath", SandboxOverride{{}, {"out"}, {}, {}, {}}, "fs_write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // check_no_widening stops at the first list that widens, checking fs_read before fs_write, and
    // names it in the details' capability field. A relative path has no normal form and counts as
    // widening.
    auto checked = check_no_widening(c.per_run, effective);
    ASSERT_EQ(checked.has_value(), !c.widened.has_value());
    if (c.widened) {
      EXPECT_EQ(checked.error().code, FrameworkErrorCode::SandboxOverrideWidening);
      EXPECT_EQ(checked.error().details->at("capability"), *c.widened);
    }
  }
}

TEST(PolicyResolverTest, ScopeLabelIsKindDotName) {
  // The label joins kind and name with one dot and no escaping, so empty parts give "." and a
  // dotted name keeps its dots.
  EXPECT_EQ(ResolvedScope("skill", "pdf").label(), "skill.pdf");
  EXPECT_EQ(ResolvedScope("", "").label(), ".");
  EXPECT_EQ(ResolvedScope("tool", "a.b").label(), "tool.a.b");
}

}  // namespace
}  // namespace agent_sandbox::policy
