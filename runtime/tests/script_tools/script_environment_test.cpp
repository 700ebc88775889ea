// Which variables of the runtime's environment a directly started script gets: everything but the
// secrets, decided by name.

#include "script_tools/script_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace agent_runtime::script_tools {
namespace {

// The cases pin down the rule. A fixed set of runtime names is secret. So is the variable a
// configured provider names, matched with case, so its lower-case spelling passes. So is any name
// ending in _API_KEY, _TOKEN, _SECRET or _PASSWORD in any case. The underscore is part of the
// suffix, so TOKEN, API_KEY and PGPASSWORD pass, and SECRET_PATH passes because the word must end
// the name.
TEST(ScriptEnvironmentTest, SecretsAreKnownByName) {
  config::RuntimeConfig config;
  config.providers["anthropic"].api_key_env = "CLAUDE_KEY";
  config.providers["local"].api_key_env = std::nullopt;
  struct Case {
    std::string_view name;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"QUELMO_MASTER_KEY", true},
      {"QUELMO_ADMIN_API_KEY", true},
      {"QUELMO_DATABASE_URL", true},
      {"CLAUDE_KEY", true},
      {"OPENAI_API_KEY", true},
      {"openai_api_key", true},
      {"Stripe_Secret", true},
      {"GITHUB_TOKEN", true},
      {"PGPASSWORD", false},
      {"DB_PASSWORD", true},
      {"_TOKEN", true},
      {"TOKEN", false},
      {"API_KEY", false},
      {"MY_TOKENS", false},
      {"SECRET_PATH", false},
      {"claude_key", false},
      {"PATH", false},
      {"HOME", false},
      {"LANG", false},
      {"QUELMO_SOCKET_PATH", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_secret_variable(config, c.name), c.secret);
  }
}

TEST(ScriptEnvironmentTest, PassesTheOtherNamesInOrderOnce) {
  const config::RuntimeConfig config;
  const std::vector<std::string> entries = {"PATH=/usr/bin", "GITHUB_TOKEN=t", "HOME=/root", "NO_EQUALS_SIGN",
                                            "EMPTY=",        "PATH=/bin",      "A=b=c"};
  // An entry without '=' is dropped, while an empty value still passes. The name ends at the first
  // '=', so A=b=c gives A. The secret is left out, and a repeated PATH keeps only its first place.
  EXPECT_EQ(passed_variable_names(config, entries), (std::vector<std::string>{"PATH", "HOME", "EMPTY", "A"}));
}

}  // namespace
}  // namespace agent_runtime::script_tools
