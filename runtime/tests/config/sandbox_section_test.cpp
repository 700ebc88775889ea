/*
 * Checks that the sandbox section is read into SandboxConfig. The tests cover the built-in mode
 * and backend, the default allow lists, and the per-name override tables for tools, skills,
 * principal scopes and extensions. They also cover the refusal reasons for values of the wrong
 * kind.
 */
#include <gtest/gtest.h>

#include "agent_runtime/config/runtime_config.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using agent_sandbox::policy::SandboxConfig;
using agent_sandbox::policy::SandboxLevelOverride;
using agent_sandbox::policy::SandboxMode;
using agent_sandbox::policy::SandboxOverrideTable;
using test_support::read_config;

TEST(SandboxSectionTest, DefaultsWithoutSectionOrKeys) {
  const SandboxConfig defaults;
  EXPECT_EQ(defaults.mode, SandboxMode::enforce);
  EXPECT_EQ(defaults.backend, "auto");
  EXPECT_EQ(read_config("").sandbox, defaults);
  EXPECT_EQ(read_config("[sandbox]\n").sandbox, defaults);

  SandboxConfig audit;
  audit.mode = SandboxMode::audit;
  // default_allow_fs_reed is not a defined key, so it is skipped and only mode differs from the
  // defaults.
  EXPECT_EQ(read_config("[sandbox]\nmode = \"audit\"\ndefault_allow_fs_reed = [\"/tmp\"]").sandbox, audit);
}

TEST(SandboxSectionTest, ReadsListsAndOverrideTables) {
  // Each override table maps a name to a SandboxLevelOverride. allow_exce is a skipped typo, and
  // an empty subtable still creates an entry with every field unset.
  const SandboxConfig sandbox = read_config(R"(
[sandbox]
mode = "bypass"
backend = "bubblewrap"
default_allow_fs_read = ["/usr/*", "~/data"]
default_allow_env = ["HOME"]
[sandbox.tools.fetch]
allow_net = ["api.example.com"]
[sandbox.skills.Report]
mode = "enforce"
allow_exec = ["python3"]
allow_exce = ["typo"]
[sandbox.principal_scopes]
admin = ["audit", ["/"], [], [], ["*"], []]
[sandbox.extensions.none]
)").sandbox;
  EXPECT_EQ(sandbox.mode, SandboxMode::bypass);
  EXPECT_EQ(sandbox.backend, "bubblewrap");
  EXPECT_EQ(sandbox.default_allow_fs_read, (std::vector<std::string>{"/usr/*", "~/data"}));
  EXPECT_EQ(sandbox.default_allow_env, std::vector<std::string>{"HOME"});
  SandboxLevelOverride fetch;
  fetch.allow_net = {"api.example.com"};
  EXPECT_EQ(sandbox.tools, (SandboxOverrideTable{{"fetch", fetch}}));
  SandboxLevelOverride report;
  report.mode = SandboxMode::enforce;
  report.allow_exec = {"python3"};
  EXPECT_EQ(sandbox.skills, (SandboxOverrideTable{{"Report", report}}));
  // The positional admin array fills mode, allow_fs_read, allow_fs_write, allow_net, allow_exec
  // and allow_env in that order, so its fifth element becomes allow_exec.
  SandboxLevelOverride admin;
  admin.mode = SandboxMode::audit;
  admin.allow_fs_read = {"/"};
  admin.allow_exec = {"*"};
  EXPECT_EQ(sandbox.principal_scopes, (SandboxOverrideTable{{"admin", admin}}));
  EXPECT_EQ(sandbox.extensions, (SandboxOverrideTable{{"none", SandboxLevelOverride{}}}));
  // teams was never named in the document, so it stays an empty table.
  EXPECT_TRUE(sandbox.teams.empty());
}

TEST(SandboxSectionTest, RefusesValuesOfTheWrongKind) {
  // Mode names are matched case-sensitively, both at the top level and inside an override, and an
  // empty string is an unknown variant rather than the default.
  test_support::expect_reasons({
      {"ModeCase", "[sandbox]\nmode = \"Enforce\"",
       "unknown variant `Enforce`, expected one of `enforce`, `audit`, `bypass`"},
      {"EmptyMode", "[sandbox]\nmode = \"\"", "unknown variant ``, expected one of `enforce`, `audit`, `bypass`"},
      {"SectionAsString", "sandbox = \"strict\"", "invalid type: string \"strict\", expected struct SandboxConfig"},
      {"OverrideAsNumber", "[sandbox.tools]\nfetch = 1",
       "invalid type: integer `1`, expected struct SandboxLevelOverride"},
      {"ListOfNumbers", "[sandbox]\ndefault_allow_net = [80]", "invalid type: integer `80`, expected a string"},
      {"OverrideModeCase", "[sandbox.workers.w]\nmode = \"AUDIT\"",
       "unknown variant `AUDIT`, expected one of `enforce`, `audit`, `bypass`"},
  });
}

}  // namespace
}  // namespace agent_runtime::config
