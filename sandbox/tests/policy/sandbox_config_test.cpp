/*
 * Checks the sandbox configuration types: the defaults of a `SandboxConfig`, how a per-level
 * override turns its allow lists into an `agent_proto::Sandbox`, and the JSON round trip through
 * the codec. It also checks the error text for a mode spelled with the wrong case. Each test
 * builds its values directly and compares whole structs.
 */
#include "agent_sandbox/policy/sandbox_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_sandbox::policy {
namespace {

using agent_proto::Json;

TEST(SandboxConfigTest, DefaultsAreEnforceAutoAndEmpty) {
  const SandboxConfig defaults;
  EXPECT_EQ(defaults.mode, SandboxMode::enforce);
  EXPECT_EQ(defaults.backend, "auto");
  // The free function and the field both give the default backend, so checking both ties them to
  // the same value.
  EXPECT_EQ(default_backend(), "auto");
  EXPECT_TRUE(defaults.default_allow_fs_read.empty());
  EXPECT_TRUE(defaults.default_allow_env.empty());
  EXPECT_TRUE(defaults.extensions.empty());
  EXPECT_TRUE(defaults.principal_scopes.empty());
}

TEST(SandboxConfigTest, OverrideAsSandboxCopiesTheFiveListsInOrder) {
  SandboxLevelOverride level;
  level.mode = SandboxMode::bypass;
  // The repeated path shows that `as_sandbox` keeps duplicates and order as given rather than
  // removing repeats or sorting.
  level.allow_fs_read = {"/r", "/r"};
  level.allow_fs_write = {"/w"};
  level.allow_net = {"host"};
  level.allow_exec = {"python3"};
  level.allow_env = {"HOME"};
  const agent_proto::Sandbox sandbox = level.as_sandbox();
  EXPECT_EQ(sandbox.fs_read, (std::vector<std::string>{"/r", "/r"}));
  EXPECT_EQ(sandbox.fs_write, std::vector<std::string>{"/w"});
  EXPECT_EQ(sandbox.net, std::vector<std::string>{"host"});
  EXPECT_EQ(sandbox.exec, std::vector<std::string>{"python3"});
  EXPECT_EQ(sandbox.env, std::vector<std::string>{"HOME"});
  // An override with no lists maps to a default `Sandbox`, so unset lists stay empty rather than
  // gaining defaults.
  EXPECT_EQ(SandboxLevelOverride{}.as_sandbox(), agent_proto::Sandbox{});
}

TEST(SandboxConfigTest, ReadsAndWritesJson) {
  const Json json = Json::parse(
      R"({"mode":"audit","backend":"bubblewrap","default_allow_net":["api.example.com"],)"
      R"("skills":{"pdf":{"mode":"bypass","allow_exec":["python3"]}}})");
  // `from_json` returns an expected; on failure its message is streamed into the assertion so the
  // parse error shows in the test output.
  auto config = agent_proto::encoding::from_json<SandboxConfig>(json);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->mode, SandboxMode::audit);
  EXPECT_EQ(config->backend, "bubblewrap");
  EXPECT_EQ(config->default_allow_net, std::vector<std::string>{"api.example.com"});
  SandboxLevelOverride pdf;
  pdf.mode = SandboxMode::bypass;
  pdf.allow_exec = {"python3"};
  // The skills object parses into a table keyed by skill name; the entry gave only mode and
  // `allow_exec`, so a default-built override with just those two set must compare equal.
  EXPECT_EQ(config->skills, (SandboxOverrideTable{{"pdf", pdf}}));
  // Encoding the parsed config and decoding it again must give an equal value, so every field is
  // written under the key it is read from.
  auto again = agent_proto::encoding::from_json<SandboxConfig>(agent_proto::encoding::to_json(*config));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *config);

  // Variant names match case-sensitively: `Audit` is rejected, and the message lists the three
  // accepted spellings as enforce, audit, bypass.
  auto wrong = agent_proto::encoding::from_json<SandboxConfig>(Json::parse(R"({"mode":"Audit"})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "unknown variant `Audit`, expected one of `enforce`, `audit`, `bypass`");
}

}  // namespace
}  // namespace agent_sandbox::policy
