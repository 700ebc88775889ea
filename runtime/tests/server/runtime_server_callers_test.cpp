// The callers of connections as the server keeps them: authentication with the server's own key
// store, configuration and default organisation; one principal per handle, replaced by a
// second install and gone after disconnect; the scope check by handle; and the permissions a
// registering extension declares, recorded only under a default organisation and only when
// the declaration is not empty.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_auth/hash.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/issued_keys.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using test_support::run_task;

// Every test builds its servers through one ServerBuilder, whose blocking pool the test database
// also uses.
class RuntimeServerCallersTest : public testing::Test {
 protected:
  test_support::ServerBuilder builder_;
};

TEST_F(RuntimeServerCallersTest, AuthenticatesWithTheServersStoreSettingsAndOrganisation) {
  test_support::SqliteTestDatabase database(builder_.blocking());
  const auto storage = database.open_storage();
  ASSERT_NE(storage, nullptr);
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  // The servers are built before the key is issued, so the key is hashed at the small argon2id
  // cost that building installs.
  config.auth.argon2 = config::Argon2Config{8, 1, 1};
  // open keeps auth.required false and the default in-memory key store, with org-main as its
  // default organisation.
  const RuntimeServer open = builder_.build(config).with_default_org_id("org-main");
  // Set after open is built, so only closed requires a key; closed has no default organisation and
  // reads keys from the database.
  config.auth.required = true;
  const RuntimeServer closed =
      builder_.build(config).with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage));
  // The key is issued under the database's own default organisation, so the principal found later
  // carries that organisation.
  const std::string org = run_task(storage->default_org_id())->value();
  const test_support::IssuedKey issued = test_support::issue_key(*storage, Scope::schedule_admin, org);

  const auto local = run_task(open.authenticate_register(std::nullopt));
  // The task must have finished and succeeded before the value is read below.
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ(local->value(), (auth::Principal{"local-dev", "org-main", Scope::admin}));

  // The in-memory key store of a server without a database holds no key.
  const auto unknown = run_task(open.authenticate_register(issued.text));
  ASSERT_TRUE(unknown && !unknown->has_value());
  EXPECT_EQ(unknown->error().code, FrameworkErrorCode::AuthenticationFailed);

  // An empty key counts as no key, so a server that requires one refuses it as missing, not as
  // rejected.
  const auto required = run_task(closed.authenticate_register(""));
  ASSERT_TRUE(required && !required->has_value());
  EXPECT_EQ(required->error().code, FrameworkErrorCode::AuthenticationRequired);

  const auto found = run_task(closed.authenticate_register(issued.text));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(found->value(), issued.principal());
  // Only the server reading from the database records a last use.
  EXPECT_TRUE(test_support::last_used_of(*storage, issued).has_value());
}

TEST_F(RuntimeServerCallersTest, KeepsOnePrincipalPerHandleUntilItIsForgotten) {
  agent_proto::test_support::LogCapture logs;
  const RuntimeServer server = builder_.build();
  const auth::Principal first{"key-1", "org-1", Scope::run};
  const auth::Principal second{"key-2", "org-1", Scope::read};

  // Forgetting a handle that was never installed leaves nothing behind.
  server.forget_principal("conn-1");
  EXPECT_EQ(server.principal_for("conn-1"), std::nullopt);
  server.install_principal("conn-1", first);
  server.install_principal("conn-2", first);
  // A second install for conn-1 replaces its first principal; conn-2, installed from the same
  // principal, keeps first.
  server.install_principal("conn-1", second);
  EXPECT_EQ(server.principal_for("conn-1"), second);
  EXPECT_EQ(server.principal_for("conn-2"), first);

  // conn-1 now holds read, which does not cover run, so the check sees the replacement, not the
  // first install.
  const auto refused = server.require_scope("conn-1", Scope::run);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::AuthorizationDenied);
  const auto admitted = server.require_scope("conn-2", Scope::run);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(*admitted, first);
  // A refusal for lack of scope logs nothing; only a missing principal does, as the count of one
  // below shows.
  EXPECT_TRUE(logs.lines().empty());

  server.forget_principal("conn-2");
  EXPECT_EQ(server.principal_for("conn-2"), std::nullopt);
  EXPECT_EQ(server.principal_for("conn-1"), second);
  // After forgetting, the handle is treated like one that never had a principal:
  // AuthenticationFailed and one error line.
  const auto gone = server.require_scope("conn-2", Scope::read);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, FrameworkErrorCode::AuthenticationFailed);
  EXPECT_EQ(gone.error().message, "api_key rejected");
  EXPECT_EQ(logs.lines().size(), 1U);
}

TEST_F(RuntimeServerCallersTest, RecordsDeclaredPermissionsOnlyUnderADefaultOrganisation) {
  const auto store = std::make_shared<permission_store::InMemoryPermissionStore>();
  const agent_proto::Permissions declared{{"/data/**"}, {"api.example.com"}, {"HOME"}};
  // without has no default organisation: recording succeeds yet writes no rule under "default",
  // "local-dev" or any name tried here.
  const RuntimeServer without = builder_.build().with_permission_store(store);
  ASSERT_TRUE(test_support::run_void_task(without.record_register_permissions("ext-1", declared)));
  EXPECT_TRUE(run_task(store->list("default"))->empty());
  EXPECT_TRUE(run_task(store->list("local-dev"))->empty());

  const RuntimeServer with = builder_.build().with_permission_store(store).with_default_org_id("org-9");
  ASSERT_TRUE(test_support::run_void_task(with.record_register_permissions("ext-1", declared)));
  const auto rule = run_task(store->get("org-9", "ext-1"));
  ASSERT_TRUE(rule && rule->has_value());
  EXPECT_EQ(rule->value(),
            (permission_store::PermissionRule{"org-9", "ext-1", {"/data/**"}, {"api.example.com"}, {"HOME"}}));
}

// Client connections register under a fresh id each and declare nothing: an empty declaration
// must not leave a rule per id, and it takes away the rule of an id that declared permissions
// before. Any one non-empty list is a declaration.
TEST_F(RuntimeServerCallersTest, EmptyDeclarationsKeepNoRule) {
  const auto store = std::make_shared<permission_store::InMemoryPermissionStore>();
  const RuntimeServer server = builder_.build().with_permission_store(store).with_default_org_id("org-9");
  // Each client id records an empty declaration; none of them may leave a rule.
  for (const char* client : {"agent-cli-client-0a1b2c3d", "agent-cli-client-4e5f6a7b", "agent-cli-client-8c9d0e1f"}) {
    ASSERT_TRUE(test_support::run_void_task(server.record_register_permissions(client, {})));
  }
  EXPECT_TRUE(run_task(store->list("org-9"))->empty());

  struct Case {
    std::string id;
    agent_proto::Permissions declared;
  };
  // Each case fills exactly one of the three lists, showing that any one is enough to keep a rule.
  const std::vector<Case> cases = {
      {"ext-fs", {{"/data/**"}, {}, {}}},
      {"ext-net", {{}, {"api.example.com"}, {}}},
      {"ext-env", {{}, {}, {"HOME"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(test_support::run_void_task(server.record_register_permissions(c.id, c.declared)));
    const auto kept = run_task(store->get("org-9", c.id));
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ(kept->value(), (permission_store::PermissionRule{"org-9", c.id, c.declared.fs_paths,
                                                               c.declared.network, c.declared.env_vars}));
  }
  // Declaring nothing for ext-net removes the rule it kept a moment ago, leaving the other two.
  ASSERT_TRUE(test_support::run_void_task(server.record_register_permissions("ext-net", {})));
  const auto left = run_task(store->list("org-9"));
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 2U);
  // The test expects the two remaining rules in extension id order, ext-env before ext-fs.
  EXPECT_EQ((*left)[0].extension_id, "ext-env");
  EXPECT_EQ((*left)[1].extension_id, "ext-fs");
}

}  // namespace
}  // namespace agent_runtime::server
