// What every administrator command shares, through the built program: the multi-tenant switch
// and the organisation rule, the database URL that only a ".env" file defines, variables that the
// ".env" file does supply, database passwords that never reach the output, and the commands on
// PostgreSQL (when the tests have one) in a schema of their own, with a password in the URL.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_program.hpp"
#include "agent_storage/ephemeral.hpp"

namespace quelmo::test_support {
namespace {

using agent_runtime::test_support::run_task;

const std::string kOrgRule =
    "Error: QUELMO_MULTI_TENANT=1 is set, pass --org-id <id> explicitly (the default-org fallback is only available "
    "in single-tenant mode)";

class AdminProgramTest : public testing::Test {
 protected:
  AdminProgram program_;
};

TEST_F(AdminProgramTest, TheMultiTenantSwitch) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {"YesWithBlanks", " Yes ", true}, {"One", "1", true},      {"OnUpperCase", "ON", true},
      {"TrueWithTab", "\ttrue\n", true}, {"Two", "2", false},     {"Enabled", "enabled", false},
      {"Y", "y", false},                 {"Empty", "", false},    {"Unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = program_.admin({"keys", "list"}, {{"QUELMO_MULTI_TENANT", c.value}});
    if (c.on) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(error_line(result.standard_error), kOrgRule);
    } else {
      EXPECT_EQ(result.status, 0) << result.standard_error;
      EXPECT_EQ(result.standard_output, "No API keys configured.\n");
    }
  }
}

// Commands that act on an id or on every organisation need no organisation in multi-tenant mode.
TEST_F(AdminProgramTest, WithTheSwitchOnCommandsWithoutAnOrganisationOptionRun) {
  const auto created = json_of(program_.ok({"keys", "create", "--name", "k", "--format", "json"}));
  const std::string id = created.value("id", std::string());
  const AdminEnv on = {{"QUELMO_MULTI_TENANT", "yes"}};
  EXPECT_EQ(program_.ok({"keys", "revoke", id}, on), "API key " + id + " revoked.\n");
  EXPECT_NE(program_.ok({"keys", "rotate", id}, on).find("API key created\n"), std::string::npos);
  EXPECT_NE(program_.ok({"orgs", "list"}, on).find("  default  "), std::string::npos);
  const std::string org = json_of(program_.ok({"orgs", "create", "--name", "t", "--format", "json"}, on)).value("id", std::string());
  EXPECT_EQ(program_.ok({"orgs", "remove", org}, on), "Org " + org + " removed (api_keys + llm_endpoints cascaded).\n");
  EXPECT_EQ(program_.ok({"keys", "list", "--org-id", program_.default_org()}, on).find("No API keys"), std::string::npos);
  EXPECT_EQ(error_line(program_.failed({"llm", "list"}, on)), kOrgRule);
}

// The database URL is read while the command line is parsed, before the ".env" file is loaded;
// the switch and the master key are read after it.
TEST_F(AdminProgramTest, WhatTheDotEnvFileSupplies) {
  {
    std::ofstream env(program_.dir() / ".env");
    env << "QUELMO_DATABASE_URL=" << program_.url() << "\n";
  }
  const auto without_url = program_.run_as_given({"admin", "orgs", "list"});
  EXPECT_EQ(without_url.status, 2);
  EXPECT_EQ(without_url.standard_output, "");
  EXPECT_NE(without_url.standard_error.find("--database-url"), std::string::npos) << without_url.standard_error;
  EXPECT_FALSE(std::filesystem::exists(program_.database_file()));
  EXPECT_EQ(program_.run_as_given({"admin", "orgs", "list"}, {{"QUELMO_DATABASE_URL", program_.url()}}).status, 0);

  {
    std::ofstream env(program_.dir() / ".env");
    env << "QUELMO_MULTI_TENANT=1\nQUELMO_MASTER_KEY=" << kMasterKey << "\n";
  }
  // The master key comes from the file (it is not in the environment), then the switch refuses.
  EXPECT_EQ(error_line(program_.failed({"llm", "list"}, {{"QUELMO_MASTER_KEY", std::nullopt}})), kOrgRule);
}

TEST_F(AdminProgramTest, ADatabasePasswordIsNeverPrinted) {
  const std::string password = "hunter2-Secret";
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"InTheUserInfo", "postgres://quelmo:" + password + "@127.0.0.1:1/quelmo?connect_timeout=2"},
      {"AsAParameter", "postgresql://quelmo@127.0.0.1:1/quelmo?connect_timeout=2&password=" + password},
      {"InAnUnreadableUrl", "postgres://quelmo:" + password + "@[::1/quelmo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = program_.run_as_given({"--log-level", "trace", "admin", "orgs", "list", "--database-url", c.url});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(error_line(result.standard_error).starts_with("Error: storage: ")) << result.standard_error;
    EXPECT_EQ(result.standard_error.find(password), std::string::npos) << result.standard_error;
  }
}

std::optional<std::string> postgres_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// `url` with `password` in its user-info ("postgres://user@host" → "postgres://user:pw@host").
std::string with_password(const std::string& url, const std::string& password) {
  const auto start = url.find("://") + 3;
  const auto at = url.find('@', start);
  if (at == std::string::npos) return url;
  return url.substr(0, at) + ":" + password + url.substr(at);
}

// The commands on PostgreSQL, in a schema that is dropped when the test ends. The test server
// trusts loopback connections, so the password in the URL is carried and not checked.
TEST(AdminPostgresProgramTest, CommandsRunOnPostgresAndTheUrlsPasswordIsPrintedNowhere) {
  const auto base = postgres_url();
  if (!base) GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  auto made = run_task(agent_storage::ephemeral_open(*base, blocking));
  ASSERT_TRUE(made && made->has_value());
  std::shared_ptr<agent_storage::Storage> storage = std::move((*made)->store);
  auto cleanup = std::move((*made)->cleanup);
  const std::string password = "pg-Secret-4417";
  const std::string url =
      agent_storage::attach_pg_search_path(with_password(*base, password), cleanup.schema().value_or(""));

  AdminProgram program;
  const AdminEnv env = {{"QUELMO_DATABASE_URL", url}};
  std::string everything;
  const auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "admin");
    const auto result = program.run_as_given(args, env, std::move(input));
    EXPECT_EQ(result.status, 0) << result.standard_error;
    everything += result.standard_output + result.standard_error;
    return result.standard_output;
  };
  const std::string org = run_task(storage->default_org_id())->value();
  EXPECT_NE(run({"orgs", "list"}).find(org + "  default                   yes\n"), std::string::npos);
  const auto key = json_of(run({"keys", "create", "--name", "pg", "--format", "json"}));
  EXPECT_NE(run({"keys", "list"}).find(key.value("id", std::string()) + "  pg  "), std::string::npos);
  const std::string endpoint = run({"llm", "add", "--name", "e", "--provider", "p", "--model", "m", "--key-stdin"}, "sk-pg\n");
  EXPECT_TRUE(endpoint.starts_with("LLM endpoint\n")) << endpoint;
  EXPECT_NE(run({"llm", "list"}).find("  e                 p               m  "), std::string::npos);
  const auto keys = run_task(storage->list_api_keys(org))->value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_prefix, key.value("key_prefix", std::string()));
  EXPECT_EQ(run_task(storage->list_llm_endpoints(org, std::nullopt))->value().size(), 1u);
  // A failure that quotes the store's refusal does not bring the URL with it either.
  const auto refused = program.run_as_given({"admin", "orgs", "remove", org}, env);
  EXPECT_EQ(refused.status, 1);
  everything += refused.standard_error;
  EXPECT_EQ(everything.find(password), std::string::npos) << everything;

  storage.reset();
  ASSERT_TRUE(run_task(std::move(cleanup).cleanup())->has_value());
}

}  // namespace
}  // namespace quelmo::test_support
