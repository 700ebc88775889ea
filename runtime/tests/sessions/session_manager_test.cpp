// The session manager: the configured store when no extension serves sessions, the extension
// that declared session storage earliest otherwise (reached by its connection handle through the
// server's router), a database store per calling organisation, and the tilde expansion of the
// session directory.

#include "agent_runtime/sessions/session_manager.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/sessions/db_session_storage.hpp"
#include "agent_runtime/sessions/remote_session_storage.hpp"
#include "agent_sessions/storage/file_session_storage.hpp"
#include "support/fake_extension.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/sessions.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::sessions {
namespace {

using agent_auth::scope::Scope;
using agent_proto::Envelope;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_sessions::storage::FileSessionStorage;
using agent_sessions::storage::SessionStorage;
using agent_sessions::test_support::chain_session;

constexpr std::uint64_t kRouterTimeoutMs = 300000;

std::shared_ptr<agent_async::BlockingPool> pool() { return std::make_shared<agent_async::BlockingPool>(2); }

// Registers extension `id` under `handle`, with or without the session-storage declaration, at
// an instant later than every registration before it, so that the order of registration is
// the order of the calls.
void register_extension(registry::Registry& registry, const std::string& handle, const std::string& id,
                        bool session_storage) {
  agent_proto::time::Timestamp latest{};
  for (const auto& entry : registry.all_extension_entries()) latest = std::max(latest, entry.registered_at);
  while (agent_proto::time::now() <= latest) {
  }
  agent_proto::Capabilities capabilities;
  capabilities.session_storage = session_storage;
  auto registered = registry.register_with_handle(handle, id, "1.0.0", capabilities, agent_proto::Permissions{},
                                                  std::nullopt, Scope::admin);
  ASSERT_TRUE(registered.has_value()) << registered.error().text();
}

// The connection handle the remote store reaches, or none for another store.
std::optional<std::string> remote_handle(const std::shared_ptr<SessionStorage>& store) {
  const auto remote = std::dynamic_pointer_cast<RemoteSessionStorage>(store);
  if (remote == nullptr) return std::nullopt;
  return remote->extension_id();
}

TEST(SessionManagerTest, WithoutASessionExtensionEveryCallGetsTheOneConfiguredStore) {
  const SessionManager manager = SessionManager::create("/var/lib/quelmo/sessions", pool());
  const registry::Registry registry;
  const router::Router router = router::Router::with_default_timeout(registry, kRouterTimeoutMs);
  const auto file = std::dynamic_pointer_cast<FileSessionStorage>(manager.configured_store());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dir(), "/var/lib/quelmo/sessions");
  const auto first = manager.active(registry, router, "org-a");
  const auto second = manager.active(registry, router, "org-b");
  EXPECT_EQ(first, manager.configured_store());
  EXPECT_EQ(second, manager.configured_store());
}

// The earliest registration that declared session storage wins, addressed by its connection
// handle; when it leaves, the next one; then the configured store. An extension without the
// declaration is never chosen, however early it registered.
TEST(SessionManagerTest, TheEarliestRegisteredSessionExtensionServesUntilItLeaves) {
  const SessionManager manager = SessionManager::create("sessions", pool());
  registry::Registry registry;
  const router::Router router = router::Router::with_default_timeout(registry, kRouterTimeoutMs);
  register_extension(registry, "handle-plain", "plain", false);
  EXPECT_EQ(manager.active(registry, router, "org"), manager.configured_store());
  register_extension(registry, "handle-first", "first", true);
  register_extension(registry, "handle-second", "second", true);
  register_extension(registry, "handle-late-plain", "late-plain", false);

  struct Step {
    std::string_view name;
    std::optional<std::string> leaving;  // the handle that unregisters before the call
    std::optional<std::string> served_by;
  };
  const std::vector<Step> steps = {
      {"AllConnected", std::nullopt, "handle-first"},
      {"FirstLeft", "handle-first", "handle-second"},
      {"SecondLeft", "handle-second", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.leaving) registry.unregister(*step.leaving);
    const auto store = manager.active(registry, router, "org");
    EXPECT_EQ(remote_handle(store), step.served_by);
    if (!step.served_by) {
      EXPECT_EQ(store, manager.configured_store());
    }
  }
}

// The remote store handed out talks through the server's router to the chosen connection.
TEST(SessionManagerTest, TheRemoteStoreReachesTheChosenConnectionThroughTheServersRouter) {
  const SessionManager manager = SessionManager::create("sessions", pool());
  registry::Registry registry;
  const router::Router router = router::Router::with_default_timeout(registry, kRouterTimeoutMs);
  boost::asio::io_context io;
  const auto answer = [](const Envelope&) {
    return std::vector<ResponseMsg>{test_support::result_response(Json{{"sessions", Json::array()}})};
  };
  auto chosen = test_support::connect_fake_extension(io, router, "handle-b", answer);
  auto other = test_support::connect_fake_extension(io, router, "handle-c", answer);
  register_extension(registry, "handle-b", "b", true);
  register_extension(registry, "handle-c", "c", true);

  auto listed = test_support::run_until_done(io, manager.active(registry, router, "org")->list());
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  EXPECT_TRUE((*listed)->empty());
  ASSERT_EQ(chosen->size(), 1U);
  EXPECT_EQ(chosen->all().front().payload.value("method", ""), "session_storage.list");
  EXPECT_EQ(other->size(), 0U);
}

// The database store serves the caller's organisation: the manager's own store for its own
// organisation, a store bound to the caller's for another, over the same database.
TEST(SessionManagerTest, TheDatabaseStoreServesTheCallersOrganisation) {
  test_support::SqliteTestDatabase database(pool());
  const auto storage = database.open_storage();
  ASSERT_NE(storage, nullptr);
  const auto default_org = test_support::run_task(storage->default_org_id());
  ASSERT_TRUE(default_org && default_org->has_value());
  const auto second_org = test_support::run_task(storage->create_org("second"));
  ASSERT_TRUE(second_org && second_org->has_value());
  const std::string org_a = **default_org;
  const std::string org_b = (*second_org)->id;

  const SessionManager manager = SessionManager::with_db(storage, org_a);
  const registry::Registry registry;
  const router::Router router = router::Router::with_default_timeout(registry, kRouterTimeoutMs);
  const auto configured = std::dynamic_pointer_cast<DbSessionStorage>(manager.configured_store());
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->org_id(), org_a);
  EXPECT_EQ(configured->storage(), storage);
  EXPECT_EQ(manager.active(registry, router, org_a), manager.configured_store());

  const auto theirs = std::dynamic_pointer_cast<DbSessionStorage>(manager.active(registry, router, org_b));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->org_id(), org_b);
  EXPECT_EQ(theirs->storage(), storage);
  const auto saved = test_support::run_task(theirs->save(chain_session("b-session", 1)));
  ASSERT_TRUE(saved && saved->has_value());
  const auto listed_a = test_support::run_task(manager.active(registry, router, org_a)->list());
  ASSERT_TRUE(listed_a && listed_a->has_value());
  EXPECT_TRUE((*listed_a)->empty());
  const auto listed_b = test_support::run_task(manager.active(registry, router, org_b)->list());
  ASSERT_TRUE(listed_b && listed_b->has_value());
  ASSERT_EQ((*listed_b)->size(), 1U);
  EXPECT_EQ((*listed_b)->front().id, "b-session");
}

TEST(SessionManagerTest, ExpandsALeadingTilde) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> home;
    std::string path;
    std::string expected;
  };
  const std::string not_utf8 = "~/\xff\xfe";
  const std::vector<Case> cases = {
      {"LoneTilde", "/home/u", "~", "/home/u"},
      {"LoneTildeHomeUnset", std::nullopt, "~", "~"},
      {"LoneTildeHomeEmpty", "", "~", ""},
      {"TildeSlash", "/home/u", "~/x", "/home/u/x"},
      {"DefaultDirectory", "/home/u", "~/.config/quelmo/sessions", "/home/u/.config/quelmo/sessions"},
      {"DefaultDirectoryHomeUnset", std::nullopt, "~/.config/quelmo/sessions", "~/.config/quelmo/sessions"},
      {"TildeSlashHomeEmptyIsRelative", "", "~/x", "x"},
      {"HomeWithTrailingSlash", "/home/u/", "~/x", "/home/u/x"},
      {"TildeSlashAlone", "/home/u", "~/", "/home/u/"},
      {"UserName", "/home/u", "~user/x", "~user/x"},
      {"TildeInside", "/home/u", "a/~", "a/~"},
      {"TildeInsideAfterSlash", "/home/u", "a/~/x", "a/~/x"},
      {"Absolute", "/home/u", "/srv/sessions", "/srv/sessions"},
      {"Relative", "/home/u", "sessions", "sessions"},
      {"NotUtf8", "/home/u", not_utf8, not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_tilde(c.path, c.home).native(), c.expected);
  }
}

// "HOME" is read when the manager is built; a later change does not move its directory.
TEST(SessionManagerTest, ReadsHomeWhenBuilt) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Set", "/home/someone", "/home/someone/.config/quelmo/sessions"},
      {"Unset", std::nullopt, "~/.config/quelmo/sessions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SessionManager> manager;
    {
      const agent_sandbox::test_support::ScopedEnv home("HOME", c.home);
      manager.emplace(SessionManager::create("~/.config/quelmo/sessions", pool()));
    }
    const agent_sandbox::test_support::ScopedEnv moved("HOME", "/elsewhere");
    const auto file = std::dynamic_pointer_cast<FileSessionStorage>(manager->configured_store());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->dir().native(), c.expected);
  }
}

}  // namespace
}  // namespace agent_runtime::sessions
