/*
 * Tests the policy helpers that turn a sandbox policy into concrete checks: which environment
 * variables pass through, whether a program may run, how refusals are built, and how a capability
 * is read back from an error. policy_of builds a policy from one Sandbox, or from three given as
 * effective, declared and granted.
 */
#include "agent_sandbox/backend/policy_checks.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_sandbox/sandbox_errors.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Sandbox;
using test_support::policy_of;
using test_support::ScopedEnv;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Names are matched exactly and case-sensitively, with no wildcards. Unset variables and values
// that are not valid UTF-8 are dropped, and a value keeps every '=' after the first.
TEST(PolicyChecksTest, EffectiveEnvKeepsListedVariablesInEnvironmentOrder) {
  const ScopedEnv a("QUELMO_TEST_ENV_A", "alpha");
  const ScopedEnv b("QUELMO_TEST_ENV_B", "beta=with=equals");
  const ScopedEnv missing("QUELMO_TEST_ENV_MISSING", std::nullopt);
  const ScopedEnv bad("QUELMO_TEST_ENV_BAD", "\xFF");

  Sandbox effective;
  effective.env = {"QUELMO_TEST_ENV_B", "QUELMO_TEST_ENV_MISSING", "QUELMO_TEST_ENV_A", "quelmo_test_env_a",
                   "QUELMO_TEST_ENV_*", "QUELMO_TEST_ENV_BAD"};
  const Pairs pairs = effective_env(policy_of(effective));
  // setenv appends, so A comes before B in the environment.
  EXPECT_EQ(pairs, (Pairs{{"QUELMO_TEST_ENV_A", "alpha"}, {"QUELMO_TEST_ENV_B", "beta=with=equals"}}));
  EXPECT_TRUE(effective_env(policy_of(Sandbox{})).empty());
}

// An entry allows the program if it equals the whole program text or the program's file name.
// Entries are not patterns, and paths are not normalised. A trailing slash still yields the name
// "sh", "/" has an empty name that matches "", and a ".." name never matches.
TEST(PolicyChecksTest, ExecCheckComparesFullTextOrFileName) {
  struct Case {
    std::string_view name;
    std::string program;
    std::vector<std::string> effective;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"FileName", "/bin/sh", {"sh"}, true},
      {"FullPath", "/bin/sh", {"/bin/sh"}, true},
      {"NoPatterns", "/bin/sh", {"s*"}, false},
      {"NoNormalisation", "/bin/sh", {"/usr/../bin/sh"}, false},
      {"OtherProgram", "/bin/sh", {"bash"}, false},
      {"BareName", "python3", {"python3"}, true},
      {"TrailingSlashStillHasName", "/usr/bin/sh/", {"sh"}, true},
      {"ParentHasNoName", "/usr/bin/..", {".."}, false},
      {"RootHasNoName", "/", {""}, true},
      // The system would start "/tmp/evil", whose name is not the one allowed.
      {"NulCutsThePathShort", std::string("/tmp/evil\0/python3", 18), {"python3"}, false},
      {"NulInTheFullText", std::string("/bin/sh\0", 8), {std::string("/bin/sh\0", 8)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox effective;
    effective.exec = c.effective;
    // Declared, granted and effective are the same list, so only the exec match itself is under
    // test.
    auto checked = check_exec_allowed(c.program, policy_of(effective, effective, effective));
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (checked) {
      // An allowed program comes back as its own text, unchanged.
      EXPECT_EQ(checked->native(), c.program);
    }
  }
}

// With sh declared but not granted, the refusal is err_denied carrying both lists. With nothing
// declared it is err_undeclared. In either case the target in the details has invalid UTF-8
// replaced.
TEST(PolicyChecksTest, ExecRefusalDependsOnWhatWasDeclared) {
  Sandbox declared;
  declared.exec = {"python3", "sh"};
  Sandbox granted;
  granted.exec = {"python3"};
  Sandbox effective;
  effective.exec = {"python3"};
  auto denied = check_exec_allowed("/usr/bin/sh", policy_of(effective, declared, granted));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), err_denied("exec", declared.exec, granted.exec, "/usr/bin/sh"));

  auto undeclared = check_exec_allowed("/usr/bin/sh", policy_of(Sandbox{}, Sandbox{}, granted));
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error(), err_undeclared("exec", "/usr/bin/sh"));

  auto replaced = check_exec_allowed(std::string("/tmp/\xFF"), policy_of(Sandbox{}));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().details->at("attempted_target"), "/tmp/\xEF\xBF\xBD");
}

// Builds a SandboxDenied error whose details are the given JSON text, so hand-made details can be
// fed to code_to_capability.
FrameworkError with_details(std::string_view details) {
  return FrameworkError(FrameworkErrorCode::SandboxDenied, "m").with_details(Json::parse(details));
}

// The capability is the "capability" text in the details object, and it must be a known name
// written as is. A missing detail, a non-text value, another key, an array, "EXEC" or a backend
// error, whose details name a backend instead, all give "unknown".
TEST(PolicyChecksTest, CodeToCapabilityReadsTheCapabilityDetail) {
  struct Case {
    std::string_view name;
    FrameworkError error;
    std::string_view capability;
  };
  const std::vector<Case> cases = {
      {"Denied", err_denied("exec", {}, {}, "x"), "exec"},
      {"Undeclared", err_undeclared("net", "x"), "net"},
      {"Widening", err_override_widening("fs_write", {}, {}), "fs_write"},
      {"TimeoutWithoutDetails", FrameworkError(FrameworkErrorCode::ToolTimeout, "sandboxed call exceeded 60s"),
       "unknown"},
      {"UpperCase", with_details(R"({"capability":"EXEC"})"), "unknown"},
      {"NotAText", with_details(R"({"capability":1})"), "unknown"},
      {"NotAnObject", with_details(R"(["exec"])"), "unknown"},
      {"OtherKey", with_details(R"({"capabilities":"exec"})"), "unknown"},
      {"Backend", err_backend_unavailable(BackendKind::docker, "r"), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_to_capability(c.error), c.capability);
  }
}

}  // namespace
}  // namespace agent_sandbox::backend
