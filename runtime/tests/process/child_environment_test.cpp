/*
 * Checks child_environment, which builds a child's environment from the server's entries, a socket
 * path, a heartbeat period in milliseconds and a record's extra variables. Server entries keep
 * their order, with some secret names withheld. AGENT_FRAMEWORK_SOCKET is replaced where it stands
 * or else appended, and QUELMO_SDK_HEARTBEAT_CHECK_MS comes after that. Record entries replace
 * same-named entries in place, and the rest are appended in key order, even a withheld name.
 */
#include "process/child_environment.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::process {
namespace {

using Entries = std::vector<std::string>;

TEST(ChildEnvironmentTest, AddsTheRuntimeVariablesWithholdsTheSecretsAndLetsTheRecordWin) {
  struct Case {
    std::string_view name;
    Entries server;
    std::map<std::string, std::string> extra;
    Entries child;
  };
  // Withholding matches whole names: QUELMO_MASTER_KEY_FILE is kept although QUELMO_MASTER_KEY is
  // withheld. The heartbeat 5000 becomes "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000", and only the first
  // '=' separates a name from its value, as OPTS=a=b shows.
  const std::vector<Case> cases = {
      {"Plain",
       {"PATH=/usr/bin", "HOME=/root"},
       {},
       {"PATH=/usr/bin", "HOME=/root", "AGENT_FRAMEWORK_SOCKET=/run/q.sock", "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000"}},
      {"SecretsWithheldProviderKeysKept",
       {"QUELMO_MASTER_KEY=k", "ANTHROPIC_API_KEY=a", "QUELMO_ADMIN_API_KEY=q", "QUELMO_DATABASE_URL=postgres://u:p@h/d",
        "QUELMO_MASTER_KEY_FILE=/kept"},
       {},
       {"ANTHROPIC_API_KEY=a", "QUELMO_MASTER_KEY_FILE=/kept", "AGENT_FRAMEWORK_SOCKET=/run/q.sock",
        "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000"}},
      {"RuntimeVariablesReplaceInherited",
       {"AGENT_FRAMEWORK_SOCKET=/old", "PATH=/usr/bin"},
       {},
       {"AGENT_FRAMEWORK_SOCKET=/run/q.sock", "PATH=/usr/bin", "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000"}},
      {"RecordEntriesComeLastAndWin",
       {"PATH=/usr/bin", "QUELMO_DATABASE_URL=postgres://server"},
       {{"AGENT_FRAMEWORK_SOCKET", "/mine"}, {"PATH", "/opt/bin"}, {"QUELMO_DATABASE_URL", "sqlite://own.db"},
        {"ZED", "z=1"}},
       {"PATH=/opt/bin", "AGENT_FRAMEWORK_SOCKET=/mine", "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000",
        "QUELMO_DATABASE_URL=sqlite://own.db", "ZED=z=1"}},
      {"ValueWithEqualsSignKeptWhole", {"OPTS=a=b"}, {}, {"OPTS=a=b", "AGENT_FRAMEWORK_SOCKET=/run/q.sock",
                                                          "QUELMO_SDK_HEARTBEAT_CHECK_MS=5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_environment(c.server, "/run/q.sock", 5000, c.extra), c.child);
  }
}

}  // namespace
}  // namespace agent_runtime::process
