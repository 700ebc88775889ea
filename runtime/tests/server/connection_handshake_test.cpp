// What admission and clean-up leave behind, over a real Unix socket: many short client
// connections, as command-line commands make them (Register under a fresh id, "runtime.status",
// close), leave every table and store that a connection touches at its size before them, so that
// a long-lived server does not grow with the number of commands it has served; the permission
// rule of an extension that declares permissions is kept per extension id.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/validator.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/held_pool.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Json;
using test_support::SocketRuntime;
using test_support::StandInExtension;

constexpr std::string_view kOrg = "single-tenant";

// The in-memory store, counting the writes that reach it (upserts and removals) so that a test
// can wait, bounded, for the writes that registrations start on tasks of their own.
class WatchedPermissionStore final : public permission_store::PermissionStore {
 public:
  agent_async::Task<permission_store::PermissionRule> upsert(std::string org_id, std::string extension_id,
                                                             agent_proto::Permissions permissions) override {
    auto rule = co_await inner_.upsert(std::move(org_id), std::move(extension_id), std::move(permissions));
    count_write();
    co_return rule;
  }
  agent_async::Task<std::optional<permission_store::PermissionRule>> get(std::string org_id,
                                                                         std::string extension_id) override {
    co_return co_await inner_.get(std::move(org_id), std::move(extension_id));
  }
  agent_async::Task<std::vector<permission_store::PermissionRule>> list(std::string org_id) override {
    co_return co_await inner_.list(std::move(org_id));
  }
  agent_async::Task<bool> remove(std::string org_id, std::string extension_id) override {
    const bool removed = co_await inner_.remove(std::move(org_id), std::move(extension_id));
    count_write();
    co_return removed;
  }

  // True once `count` writes have ended; false when they have not within kBound.
  bool wait_for_writes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, SocketRuntime::kBound, [&] { return writes_ >= count; });
  }

 private:
  void count_write() {
    {
      std::lock_guard lock(mutex_);
      ++writes_;
    }
    changed_.notify_all();
  }

  permission_store::InMemoryPermissionStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writes_ = 0;
};

// An id of the command-line client's form: "agent-cli-client-" and 8 hexadecimal digits.
std::string client_id(unsigned n) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", n * 2654435761U);
  return "agent-cli-client-" + std::string(digits);
}

// What the tables of a server hold now.
struct TableSizes {
  std::size_t connections = 0;
  std::size_t pending = 0;
  std::size_t extensions = 0;
  std::size_t principals = 0;
  std::size_t skills = 0;
  std::size_t rules = 0;

  friend bool operator==(const TableSizes&, const TableSizes&) = default;
};

std::ostream& operator<<(std::ostream& out, const TableSizes& s) {
  return out << "{connections " << s.connections << ", pending " << s.pending << ", extensions " << s.extensions
             << ", principals " << s.principals << ", skills " << s.skills << ", rules " << s.rules << "}";
}

TableSizes table_sizes(const RuntimeServer& server) {
  const auto rules = test_support::run_task(server.permission_store()->list(std::string(kOrg)));
  return TableSizes{server.router().connection_count(),
                    server.router().pending_count(),
                    server.registry().all_extension_entries().size(),
                    server.principals().size(),
                    server.skills()->skill_count(),
                    rules ? rules->size() : 0U};
}

// One command's connection: Register under `id`, "runtime.status", close. True when the runtime
// answered both and then ended its side, which it does once the connection's clean-up has run.
bool status_command(const SocketRuntime& runtime, const std::string& id) {
  StandInExtension client(runtime.socket_path());
  if (!client.register_client(id)) return false;
  const auto status = client.call("runtime.status", Json::object());
  if (!status || !status->result || status->error) return false;
  client.shut_writing();
  return !client.receive().has_value();
}

class ConnectionHandshakeTest : public ::testing::Test {
 protected:
  test_support::ServerBuilder builder_;
  std::shared_ptr<WatchedPermissionStore> store_ = std::make_shared<WatchedPermissionStore>();
};

TEST_F(ConnectionHandshakeTest, StatusCommandsLeaveEveryTableAsTheyFoundIt) {
  constexpr unsigned kCommands = 60;
  SocketRuntime runtime(builder_.build().with_permission_store(store_).with_default_org_id(std::string(kOrg)), 2);
  const TableSizes before = table_sizes(runtime.server());

  for (unsigned n = 0; n < kCommands; ++n) {
    ASSERT_TRUE(status_command(runtime, client_id(n))) << "command " << n;
  }
  ASSERT_TRUE(store_->wait_for_writes(kCommands));

  EXPECT_EQ(table_sizes(runtime.server()), before);
}

// An extension that declares permissions keeps its rule after it leaves (a rule is per
// extension id, not per connection); registering again under the same id with nothing declared
// takes the rule away.
TEST_F(ConnectionHandshakeTest, DeclaredPermissionsOutliveTheConnectionUntilTheIdDeclaresNone) {
  SocketRuntime runtime(builder_.build().with_permission_store(store_).with_default_org_id(std::string(kOrg)));
  {
    StandInExtension extension(runtime.socket_path());
    const std::string correlation_id = extension.send_payload(
        "register", R"({"id":"ext-net","version":"1.0","capabilities":{},"permissions":{"network":["api.example.com"]}})");
    const auto ack = extension.receive_reply(correlation_id);
    ASSERT_TRUE(ack.has_value());
    ASSERT_EQ(ack->type, "register_ack");
    extension.shut_writing();
    EXPECT_FALSE(extension.receive().has_value());
  }
  ASSERT_TRUE(store_->wait_for_writes(1));
  const auto kept = test_support::run_task(store_->get(std::string(kOrg), "ext-net"));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(kept->value(), (permission_store::PermissionRule{std::string(kOrg), "ext-net", {}, {"api.example.com"}, {}}));

  ASSERT_TRUE(status_command(runtime, "ext-net"));
  ASSERT_TRUE(store_->wait_for_writes(2));
  EXPECT_EQ(table_sizes(runtime.server()), TableSizes{});
}

// A Register whose workers' schemas are costly to compile compiles them on the server's CPU
// pool: while the pool's one thread is held, other connections are answered (a Register made
// after it, a request) and the Register is not; once the thread is free, the Register is
// acknowledged with its workers entered. Costly is one large schema, a short schema with a
// pattern (whose compile time does not follow its length), or many schemas each below the bound.
TEST_F(ConnectionHandshakeTest, ACostlySchemaRegisterHoldsNoOtherConnection) {
  const auto worker_of = [](std::string name, Json input_schema) {
    Json worker = Json::object();
    worker["name"] = std::move(name);
    worker["description"] = "d";
    worker["input_schema"] = std::move(input_schema);
    worker["output_schema"] = Json::object();
    return worker;
  };
  const Json half = test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues / 2);
  struct Case {
    std::string name;
    Json workers;
  };
  const std::vector<Case> cases = {
      {"large",
       Json::array({worker_of("large", test_support::schema_of_values(agent_proto::schema::kCostlySchemaValues + 1))})},
      {"pattern", Json::array({worker_of("pattern", Json{{"properties", {{"a", {{"pattern", "\\p{L}{54}"}}}}}})})},
      {"many", Json::array({worker_of("many-1", half), worker_of("many-2", half), worker_of("many-3", half)})},
  };
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  SocketRuntime runtime(builder_.build().with_cpu_pool(cpu));
  StandInExtension other(runtime.socket_path());
  ASSERT_TRUE(other.register_client("other"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HeldPool held(*cpu);
    Json capabilities = Json::object();
    capabilities["workers"] = c.workers;
    StandInExtension costly(runtime.socket_path());
    const std::string correlation_id = costly.send_payload(
        "register", R"({"id":")" + c.name + R"(","version":"1","capabilities":)" + agent_proto::json::dump(capabilities) +
                        "}");

    // Connections are accepted in order and a Register is read as soon as its connection is: once
    // a connection made after it is acknowledged, the costly Register has been read.
    StandInExtension probe(runtime.socket_path());
    ASSERT_TRUE(probe.register_client("probe-" + c.name));
    const auto status = other.call("runtime.status", Json::object());
    ASSERT_TRUE(status && status->result);
    EXPECT_FALSE(costly.has_unread());
    const std::string first_worker = c.workers[0]["name"];
    EXPECT_FALSE(runtime.server().registry().get_worker_provider(first_worker).has_value());

    held.release();
    const auto ack = costly.receive_reply(correlation_id);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type, "register_ack");
    for (const auto& worker : c.workers) {
      EXPECT_TRUE(runtime.server().registry().get_worker_provider(worker["name"].get<std::string>()).has_value());
    }
  }
}

}  // namespace
}  // namespace agent_runtime::server
