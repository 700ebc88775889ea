// The three event requests over the Unix socket of a started runtime on a clock moved by hand:
// their parameter tables and replies, refusals that publish nothing, listings from the ring and
// from the database, a failing database, the pruning of stored events at start, and, in
// multi-tenant operation, which organisations publish, see and receive which events.

#include "server/event_methods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "support/clocked_runtime.hpp"
#include "support/eventually.hpp"
#include "support/issued_keys.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::server::event_methods_test {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::RequestMsg;
using agent_proto::ResponseMsg;
using agent_proto::test_support::parsed;
using test_support::ClockedRuntime;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::StandInExtension;
using namespace std::chrono_literals;

// The runtime's clock starts here and the tests never move it, so every event published in them
// carries this instant as emitted_at. The stored rows in the database test are set about 28 and 32
// days before it.
const agent_proto::time::Timestamp kStart = agent_proto::test_support::at("2030-01-02T03:04:05Z");

// The reply's result; a failed request fails the test and gives null.
Json result_of(const std::optional<ResponseMsg>& reply) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void. A missing reply or result is recorded as a failure and the caller still gets a
  // value.
  EXPECT_TRUE(reply.has_value());
  if (!reply) return Json();
  // On failure the message shows the error's text, so a refused request can be told apart from a
  // reply that has neither field.
  EXPECT_TRUE(reply->result.has_value()) << (reply->error ? reply->error->text() : "no result");
  return reply->result.value_or(Json());
}

// ASSERT here returns only from this helper, so a reply without an error skips the code and
// message checks and the test goes on. The failure message dumps any result that came back
// instead.
void expect_error(const std::optional<ResponseMsg>& reply, FrameworkErrorCode code, std::string_view message) {
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->error.has_value()) << (reply->result ? reply->result->dump() : "");
  EXPECT_EQ(reply->error->code, code);
  EXPECT_EQ(reply->error->message, message);
}

void expect_exact(const Json& actual, const Json& expected) {
  // On a mismatch, both documents are printed, the actual one first.
  EXPECT_TRUE(agent_proto::json::exact_equal(actual, expected)) << actual.dump() << "\nexpected " << expected.dump();
}

// Builds the registration parameters that declare subscribers, one {name, pattern} object each. An
// empty list gives an empty "event_subscribers" array, which is a registered extension that
// subscribes to nothing.
Json subscribing(const std::vector<std::pair<std::string, std::string>>& subscribers) {
  Json declared = Json::array();
  for (const auto& [name, pattern] : subscribers) declared.push_back(Json{{"name", name}, {"pattern", pattern}});
  return Json{{"event_subscribers", declared}};
}

test_support::ReplyScript answering() {
  return [](const RequestMsg&) { return ScriptedReply::result(Json::object()); };
}

// "extension/subscriber" of each summary, sorted.
std::vector<std::string> subscriber_names(const Json& summaries) {
  std::vector<std::string> names;
  for (const auto& summary : summaries) {
    names.push_back(summary.at("extension_name").get<std::string>() + "/" +
                    summary.at("subscriber_name").get<std::string>());
  }
  // Sorting makes the comparison independent of the runtime's listing order: for example
  // audit/orders, billing/paid, audit/all compare as audit/all, audit/orders, billing/paid.
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the listing's order, so comparisons with it check both which events were listed and their
// order.
std::vector<std::string> event_ids(const Json& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.at("id").get<std::string>());
  return ids;
}

// A started runtime with one registered client.
class EventMethodsTest : public testing::Test {
 protected:
  // `configure` edits the runtime configuration before start, and `adapt` may add parts to the
  // RuntimeServer. The helper then connects one client to the runtime's socket and registers it as
  // "client".
  void start(const std::function<void(config::RuntimeConfig&)>& configure = {},
             const ClockedRuntime::Adapt& adapt = {}) {
    runtime_.emplace(kStart, configure, adapt);
    ASSERT_TRUE(runtime_->start());
    client_.emplace(runtime_->socket_path());
    ASSERT_TRUE(client_->register_client("client"));
  }
  std::optional<ResponseMsg> call(std::string_view method, const Json& params) { return client_->call(method, params); }
  // Lists with the given parameters and returns only the events, failing the test when the request
  // fails. The default empty object applies no filter and the configured page size.
  Json events(const Json& params = Json::object()) { return result_of(call("event.subscribe_list", params)).at("events"); }

  std::optional<ClockedRuntime> runtime_;
  std::optional<StandInExtension> client_;
};

TEST_F(EventMethodsTest, PublishReadsItsParametersLeniently) {
  start();
  struct Case {
    std::string name;
    std::string params;
    std::optional<std::string> error;  // the message of EVENT_BUS_CONFIG_INVALID
    std::string listed;                // the listed envelope without "id" and "emitted_at"
  };
  // Five refused cases come first. The rest show the leniency: a known scope field holding a
  // non-string empties the whole scope, while unknown fields such as "other" are dropped. A scope
  // array of two entries fills extension and worker by position, but four entries give an empty
  // scope. A numeric tenant and an empty key are left out, and a tenant with spaces is kept
  // untrimmed.
  const std::vector<Case> cases = {
      {"NameANumber", R"({"name":5})", "event.publish missing 'name'", ""},
      {"NoName", R"({})", "event.publish missing 'name'", ""},
      {"ParamsNotAnObject", R"(["orders.created"])", "event.publish missing 'name'", ""},
      {"EmptyName", R"({"name":""})", "event name is empty", ""},
      {"DoubleDot", R"({"name":"a..b"})", "event name segment contains illegal character", ""},
      {"NameOnly", R"({"name":"orders.created"})", std::nullopt,
       R"({"name":"orders.created","payload":null,"scope":{}})"},
      {"Everything",
       R"({"name":"orders.paid","payload":{"a":[1,2.5]},"tenant_id":"t1","idempotency_key":"k1",)"
       R"("scope":{"extension_name":"e","worker_name":"w","dag_id":"d","other":1}})",
       std::nullopt,
       R"({"idempotency_key":"k1","name":"orders.paid","payload":{"a":[1,2.5]},)"
       R"("scope":{"dag_id":"d","extension_name":"e","worker_name":"w"},"tenant_id":"t1"})"},
      {"ScopeWithANumber", R"({"name":"a.b","scope":{"dag_id":5,"worker_name":"w"}})", std::nullopt,
       R"({"name":"a.b","payload":null,"scope":{}})"},
      {"ScopeByPosition", R"({"name":"a.b","scope":["e","w"]})", std::nullopt,
       R"({"name":"a.b","payload":null,"scope":{"extension_name":"e","worker_name":"w"}})"},
      {"ScopeTooLong", R"({"name":"a.b","scope":["e","w","d","x"]})", std::nullopt,
       R"({"name":"a.b","payload":null,"scope":{}})"},
      {"ScopeAText", R"({"name":"a.b","scope":"e"})", std::nullopt, R"({"name":"a.b","payload":null,"scope":{}})"},
      {"TenantANumberAndKeyEmpty", R"({"name":"a.b","tenant_id":7,"idempotency_key":""})", std::nullopt,
       R"({"name":"a.b","payload":null,"scope":{}})"},
      {"TenantNotTrimmed", R"({"name":"a.b","tenant_id":" t2 "})", std::nullopt,
       R"({"name":"a.b","payload":null,"scope":{},"tenant_id":" t2 "})"},
  };
  std::vector<std::string> expected_listing;
  std::vector<std::string> published_ids;
  // Cases run in order on one runtime, so the accepted ones accumulate and are listed together at
  // the end in publishing order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("event.publish", parsed(c.params));
    if (c.error) {
      expect_error(reply, FrameworkErrorCode::EventBusConfigInvalid, *c.error);
      continue;
    }
    const Json result = result_of(reply);
    ASSERT_TRUE(result.is_object());
    // An accepted publish answers with exactly three fields: accepted, deduped and event_id.
    EXPECT_EQ(result.size(), 3U);
    EXPECT_EQ(result.value("accepted", false), true);
    EXPECT_EQ(result.value("deduped", true), false);
    published_ids.push_back(result.value("event_id", ""));
    expected_listing.push_back(c.listed);
  }
  const Json listed = events();
  EXPECT_EQ(event_ids(listed), published_ids) << "no refused publish left an event";
  ASSERT_EQ(listed.size(), expected_listing.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    Json shown = listed[i];
    // The clock never moves, so each timestamp begins with kStart's second. starts_with leaves
    // room for any fraction or offset that follows.
    EXPECT_TRUE(shown.at("emitted_at").get<std::string>().starts_with("2030-01-02T03:04:05"));
    // id and emitted_at differ from run to run, so they are removed before the exact comparison.
    shown.erase("id");
    shown.erase("emitted_at");
    expect_exact(shown, parsed(expected_listing[i]));
  }
}

TEST_F(EventMethodsTest, ARepeatedKeyIsAnsweredAsAReplay) {
  start();
  const Json params = Json{{"name", "orders.created"}, {"idempotency_key", "k1"}};
  const Json first = result_of(call("event.publish", params));
  EXPECT_EQ(first.at("accepted"), true);
  // The replay answers with only accepted false and deduped true. It has no event_id and creates
  // no event.
  expect_exact(result_of(call("event.publish", params)), Json{{"accepted", false}, {"deduped", true}});
  const Json empty_key = Json{{"name", "orders.created"}, {"idempotency_key", ""}};
  // An empty idempotency key counts as no key: both publishes are accepted, so three events exist
  // in all (k1 once, the empty key twice).
  EXPECT_EQ(result_of(call("event.publish", empty_key)).at("accepted"), true);
  EXPECT_EQ(result_of(call("event.publish", empty_key)).at("accepted"), true);
  EXPECT_EQ(events().size(), 3U);
}

TEST_F(EventMethodsTest, SubscribeListTakesItsFiltersAndLimit) {
  // A page size of 3 against five published events makes a fallback to the default visible as
  // exactly the first three ids.
  start([](config::RuntimeConfig& config) { config.event_bus.default_list_page_size = 3; });
  // A registered subscriber makes the "subscribers" part of each listing non-empty. The test
  // expects it unchanged by every filter and limit.
  ScriptedStandIn subscriber(runtime_->socket_path(), "audit", subscribing({{"orders", "orders.*"}}), answering());
  struct Published {
    std::string tenant;
    std::string name;
  };
  std::vector<std::string> ids;
  // Positions 0 to 4: no tenant/created, t1/created, t1/paid, t2/created, t1/created. These are
  // the indices used in the cases below.
  for (const auto& p : std::vector<Published>{{"", "orders.created"}, {"t1", "orders.created"},
                                              {"t1", "orders.paid"}, {"t2", "orders.created"},
                                              {"t1", "orders.created"}}) {
    Json params = Json{{"name", p.name}};
    // An empty tenant is left out of the request instead of being sent as "".
    if (!p.tenant.empty()) params["tenant_id"] = p.tenant;
    ids.push_back(result_of(call("event.publish", params)).at("event_id").get<std::string>());
  }
  struct Case {
    std::string name;
    std::string params;
    std::vector<std::size_t> events;  // positions in `ids`
  };
  // A limit that is negative, written with a fraction or exponent, or given as text falls back to
  // the default of 3. The largest 64-bit value lists all five. An empty tenant or name filters
  // nothing. Example for "Both": t1 with orders.created keeps positions 1 and 4.
  const std::vector<Case> cases = {
      {"DefaultPageSize", R"({})", {0, 1, 2}},
      {"LimitTwo", R"({"limit":2})", {0, 1}},
      {"LimitZero", R"({"limit":0})", {}},
      {"NegativeLimit", R"({"limit":-1})", {0, 1, 2}},
      {"LimitWithAFraction", R"({"limit":2.0})", {0, 1, 2}},
      {"LimitWithAnExponent", R"({"limit":1e1})", {0, 1, 2}},
      {"LimitAText", R"({"limit":"2"})", {0, 1, 2}},
      {"LargestLimit", R"({"limit":18446744073709551615})", {0, 1, 2, 3, 4}},
      {"EmptyTenantIsNoFilter", R"({"tenant_id":"","limit":10})", {0, 1, 2, 3, 4}},
      {"Tenant", R"({"tenant_id":"t1"})", {1, 2, 4}},
      {"Name", R"({"name":"orders.created","limit":10})", {0, 1, 3, 4}},
      {"EmptyNameIsNoFilter", R"({"name":"","limit":1})", {0}},
      {"Both", R"({"tenant_id":"t1","name":"orders.created"})", {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = result_of(call("event.subscribe_list", parsed(c.params)));
    std::vector<std::string> expected;
    for (const std::size_t i : c.events) expected.push_back(ids[i]);
    EXPECT_EQ(event_ids(result.at("events")), expected);
    expect_exact(result.at("subscribers"),
                 Json::array({Json{{"extension_name", "audit"}, {"pattern", "orders.*"}, {"subscriber_name", "orders"}}}));
  }
}

TEST_F(EventMethodsTest, SubscribersActiveListsWhomANameWouldReach) {
  // The cases below are a missing name and a non-string name, both refused with the same message,
  // then names traced against the patterns orders.*, ** and orders.paid.
  start();
  ScriptedStandIn audit(runtime_->socket_path(), "audit", subscribing({{"orders", "orders.*"}, {"all", "**"}}),
                        answering());
  ScriptedStandIn billing(runtime_->socket_path(), "billing", subscribing({{"paid", "orders.paid"}}), answering());
  expect_error(call("event.subscribers_active", Json::object()), FrameworkErrorCode::EventBusConfigInvalid,
               "event.subscribers_active missing 'name'");
  expect_error(call("event.subscribers_active", Json{{"name", 5}}), FrameworkErrorCode::EventBusConfigInvalid,
               "event.subscribers_active missing 'name'");
  struct Case {
    std::string name;
    std::vector<std::string> reached;
  };
  // "orders.paid" matches all three patterns. "users.created" matches only "**", and so does the
  // empty name.
  const std::vector<Case> cases = {
      {"orders.paid", {"audit/all", "audit/orders", "billing/paid"}},
      {"users.created", {"audit/all"}},
      {"", {"audit/all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = result_of(call("event.subscribers_active", Json{{"name", c.name}}));
    // The reply holds only the "subscribers" array.
    EXPECT_EQ(result.size(), 1U);
    EXPECT_EQ(subscriber_names(result.at("subscribers")), c.reached);
  }
  // An extension registered with no subscribers adds nothing, so "x" still reaches only audit's
  // "**" subscriber. The exact comparison also fixes each entry's three fields.
  ScriptedStandIn none(runtime_->socket_path(), "none", subscribing({}), answering());
  expect_exact(result_of(call("event.subscribers_active", Json{{"name", "x"}})),
               Json{{"subscribers", Json::array({Json{{"extension_name", "audit"}, {"pattern", "**"},
                                                      {"subscriber_name", "all"}}})}});
}

// The publisher is answered while its subscriber still holds the delivery, and the subscriber's
// failure changes nothing for it.
TEST_F(EventMethodsTest, PublishAnswersWithoutWaitingForItsSubscribers) {
  start();
  // The held script keeps the delivered request unanswered until release_held, so the publish
  // below can only return while that delivery is still open.
  ScriptedStandIn held(runtime_->socket_path(), "held", subscribing({{"s", "**"}}),
                       [](const RequestMsg&) { return ScriptedReply::held(Json::object()); });
  const Json first = result_of(call("event.publish", Json{{"name", "orders.created"}}));
  EXPECT_EQ(first.at("accepted"), true);
  // Confirms that the delivery had already reached the subscriber when publish returned.
  ASSERT_TRUE(held.wait_for_requests(1));
  // Subscribing before the release ensures the event_delivered record emitted when the delivery
  // completes is captured.
  auto telemetry = runtime_->telemetry().subscribe();
  held.release_held();
  EXPECT_EQ(runtime_->telemetry_events(telemetry, "event_delivered", 1)[0].data.at("event_id"), first.at("event_id"));
}

// With the database: events are listed from it, its failure is the listing's error, and the
// start removes stored events older than the retention at once.
TEST_F(EventMethodsTest, ListsFromTheDatabaseAndPrunesItAtStart) {
  // A pool of two blocking threads backs the SQLite test database. The same storage object is both
  // seeded here and handed to the runtime.
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  test_support::SqliteTestDatabase database(blocking);
  std::shared_ptr<agent_storage::Storage> storage = database.open_storage();
  ASSERT_NE(storage, nullptr);
  // Rows are inserted before start, so the pruning done at start sees them: evt-old is about 32
  // days before kStart, evt-kept about 28.
  database.execute_directly(
      "INSERT INTO event_bus_events (id, name, tenant_id, payload, emitted_at) VALUES "
      "('evt-old', 'orders.created', '', '{}', '2029-12-01T00:00:00+00:00'), "
      "('evt-kept', 'orders.created', '', '{\"n\":1}', '2029-12-05T00:00:00+00:00')");
  // Event storage is switched to the database, and the adapt step gives the outbound bus the same
  // storage.
  start([](config::RuntimeConfig& config) { config.event_bus.storage = "db"; },
        [storage](RuntimeServer server) { return std::move(server).with_outbound_bus_storage(storage); });
  // Pruning may finish after start returns, so the listing is polled until exactly one event
  // remains.
  ASSERT_TRUE(test_support::eventually([&] { return event_ids(events()).size() == 1; }));
  const Json listed = events();
  EXPECT_EQ(event_ids(listed), std::vector<std::string>{"evt-kept"});
  // The stored timestamp text comes back as it was inserted, including its +00:00 offset.
  EXPECT_EQ(listed[0].at("emitted_at"), "2029-12-05T00:00:00+00:00");
  const Json published = result_of(call("event.publish", Json{{"name", "orders.paid"}}));
  // A newly published event is listed after the stored one, so database listings keep emission
  // order.
  EXPECT_EQ(event_ids(events()), (std::vector<std::string>{"evt-kept", published.at("event_id").get<std::string>()}));

  // Dropping the table makes the next listing query fail inside SQLite. The test expects the
  // request to return EventBusDispatchFailed, with the storage reason in its details.
  database.execute_directly("DROP TABLE event_bus_events");
  const auto failed = call("event.subscribe_list", Json::object());
  expect_error(failed, FrameworkErrorCode::EventBusDispatchFailed, "list_event_bus_events failed");
  EXPECT_EQ(failed->error->details, (Json{{"reason", "sqlite query failed"}}));
  // With limit 0 the listing still succeeds after the table is gone. Its subscribers are empty
  // because no extension subscribed in this test.
  expect_exact(result_of(call("event.subscribe_list", Json{{"limit", 0}})),
               Json{{"events", Json::array()}, {"subscribers", Json::array()}});
}

// In multi-tenant operation: a caller publishes for its own organisation only; an event reaches
// the subscribers of its organisation and "super_admin" ones, an event without a tenant those of
// the default organisation; listings show the caller's reach.
class EventTenantsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The low hashing cost keeps key checks fast. The runtime's argon2 settings below use the same
    // memory and iteration values.
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    storage_ = database_.open_storage();
    ASSERT_NE(storage_, nullptr);
    // org_a_ is the storage's default organisation and is also passed as the runtime's default.
    // Organisation B is created here.
    org_a_ = test_support::run_task(storage_->default_org_id())->value();
    org_b_ = test_support::run_task(storage_->create_org("org-b"))->value().id;
    // Three keys, all of organisation B: one may publish, one only reads, and one is super_admin.
    publisher_b_ = test_support::issue_key(*storage_, Scope::event_publish, org_b_).text;
    subscriber_b_ = test_support::issue_key(*storage_, Scope::read, org_b_).text;
    super_ = test_support::issue_key(*storage_, Scope::super_admin, org_b_).text;
    runtime_.emplace(
        kStart,
        [](config::RuntimeConfig& config) {
          config.multi_tenant = true;
          config.auth.argon2.memory_kib = 8;
          config.auth.argon2.iterations = 1;
        },
        [this](RuntimeServer server) {
          // API keys are checked against the database, and clients registering without a key
          // belong to org_a_.
          return std::move(server)
              .with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage_))
              .with_default_org_id(org_a_);
        });
    ASSERT_TRUE(runtime_->start());
  }

  void TearDown() override {
    // The runtime is destroyed before the hashing cost is reset.
    runtime_.reset();
    agent_auth::hash::set_argon2_cost(0, 0, 0);
  }

  // A client registered with `key` (none: the local development principal, of the default
  // organisation).
  std::unique_ptr<StandInExtension> client(std::optional<std::string> key) {
    auto extension = std::make_unique<StandInExtension>(runtime_->socket_path());
    // The counter gives each client a distinct name: client-1, client-2 and so on.
    EXPECT_TRUE(extension->register_client("client-" + std::to_string(++clients_), key));
    return extension;
  }

  // Publishes `name` for `tenant` on the bus itself and delivers it; the event's id.
  std::string publish_on_the_bus(std::string name, std::string tenant) {
    // Runs on the runtime's own executor, so the event goes through the bus directly, without any
    // request-level checks on the caller's organisation.
    auto event = runtime_->run(publish_and_deliver(runtime_->server().outbound_bus(), std::move(name), std::move(tenant)));
    EXPECT_TRUE(event && !event->empty());
    return event.value_or("");
  }
  static agent_async::Task<std::string> publish_and_deliver(std::shared_ptr<const outbound_bus::OutboundBus> bus,
                                                            std::string name, std::string tenant) {
    // The event has a null payload, an empty scope and no idempotency key (std::nullopt).
    Json payload;
    agent_proto::EventScope scope;
    auto published = co_await bus->publish(std::move(name), std::move(payload), std::move(tenant), std::nullopt,
                                           std::move(scope));
    // Either an absent result or an empty event yields "", which publish_on_the_bus reports as a
    // failure.
    if (!published || !*published) co_return std::string();
    // The id is copied out before the event is moved into deliver, which runs only after a
    // successful publish.
    std::string id = (*published)->id;
    co_await outbound_bus::OutboundBus::deliver(bus, std::move(*published));
    co_return id;
  }

  // The next telemetry event of `type`, as data.
  Json next(agent_async::BroadcastReceiver<observability::TimestampedEvent>& telemetry, std::string type) {
    // Takes the next telemetry event of that type from the receiver and returns null when none
    // comes.
    const auto found = runtime_->telemetry_events(telemetry, std::move(type), 1);
    return found.empty() ? Json() : found[0].data;
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  test_support::SqliteTestDatabase database_{blocking_};
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_a_;
  std::string org_b_;
  std::string publisher_b_;
  std::string subscriber_b_;
  std::string super_;
  std::optional<ClockedRuntime> runtime_;
  int clients_ = 0;
};

TEST_F(EventTenantsTest, EventsReachTheirOrganisationsSubscribersOnly) {
  // sub-a registers without a key, so it belongs to the default organisation A. sub-b uses B's
  // read key, and sub-super uses the super_admin key that was issued in B.
  ScriptedStandIn sub_a(runtime_->socket_path(), "sub-a",
                        subscribing({{"a-only", "a.only"}, {"a-shared", "shared.*"}}), answering());
  ScriptedStandIn sub_b(runtime_->socket_path(), "sub-b",
                        subscribing({{"b-only", "b.only"}, {"b-shared", "shared.*"}}), answering(), Json::object(),
                        subscriber_b_);
  ScriptedStandIn sub_super(runtime_->socket_path(), "sub-super", subscribing({{"super-shared", "shared.*"}}),
                            answering(), Json::object(), super_);
  auto telemetry = runtime_->telemetry().subscribe();
  struct Case {
    std::string name;
    std::string event;
    std::string tenant;  // "A" and "B" stand for the two organisations; "" is no tenant
    std::multiset<std::string> reached;
  };
  // Traces: a.only for B has no matching B subscriber, and A's a-only is not used, so the event is
  // dropped. shared.x reaches its own organisation's shared subscriber plus super-shared. With no
  // tenant, A's subscribers apply. org-c is not a created organisation, yet super-shared still
  // receives its event.
  const std::vector<Case> cases = {
      {"NotTheDefaultOrganisationsSubscriberForB", "a.only", "B", {}},
      {"OrganisationB", "shared.x", "B", {"b-shared", "super-shared"}},
      {"OrganisationA", "shared.x", "A", {"a-shared", "super-shared"}},
      {"WithoutATenantTheDefaultOrganisation", "a.only", "", {"a-only"}},
      {"WithoutATenantNotOrganisationB", "b.only", "", {}},
      {"AnOrganisationWithoutSubscribers", "shared.x", "org-c", {"super-shared"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "A" and "B" are mapped to the real organisation ids, while other tenants such as "" and
    // "org-c" are passed unchanged.
    const std::string tenant = c.tenant == "B" ? org_b_ : c.tenant == "A" ? org_a_ : c.tenant;
    const std::string id = publish_on_the_bus(c.event, tenant);
    // An event with no subscriber produces one event_dropped record, whose reason is
    // no_subscriber.
    if (c.reached.empty()) {
      const Json dropped = next(telemetry, "event_dropped");
      EXPECT_EQ(dropped.value("event_id", ""), id);
      EXPECT_EQ(dropped.value("reason", ""), "no_subscriber");
      continue;
    }
    std::multiset<std::string> reached;
    // Reads one event_delivered record per expected subscriber. A multiset is used because the
    // order of deliveries is not fixed.
    for (std::size_t i = 0; i < c.reached.size(); ++i) {
      const Json delivered = next(telemetry, "event_delivered");
      EXPECT_EQ(delivered.value("event_id", ""), id);
      reached.insert(delivered.value("subscriber", ""));
    }
    EXPECT_EQ(reached, c.reached);
  }
}

TEST_F(EventTenantsTest, RequestsActForTheCallersOrganisation) {
  ScriptedStandIn sub_a(runtime_->socket_path(), "sub-a", subscribing({{"s", "**"}}), answering());
  ScriptedStandIn sub_b(runtime_->socket_path(), "sub-b", subscribing({{"s", "**"}}), answering(), Json::object(),
                        subscriber_b_);
  auto publisher_b = client(publisher_b_);
  // No key means the default organisation A.
  auto publisher_a = client(std::nullopt);
  auto super = client(super_);
  auto reader_b = client(subscriber_b_);

  // A read-scoped key cannot publish. Only the error code is checked here.
  const auto unscoped = reader_b->call("event.publish", Json{{"name", "x.y"}});
  ASSERT_TRUE(unscoped && unscoped->error);
  EXPECT_EQ(unscoped->error->code, FrameworkErrorCode::AuthorizationDenied);

  // A B publisher naming organisation A is refused for both publishing and listing, with the same
  // message.
  expect_error(publisher_b->call("event.publish", Json{{"name", "x.y"}, {"tenant_id", org_a_}}),
               FrameworkErrorCode::AuthorizationDenied, "tenant '" + org_a_ + "' is not the caller's organisation");
  expect_error(publisher_b->call("event.subscribe_list", Json{{"tenant_id", org_a_}}),
               FrameworkErrorCode::AuthorizationDenied, "tenant '" + org_a_ + "' is not the caller's organisation");
  // An empty tenant_id is filled with the caller's organisation, as the tenant check on B's
  // listing confirms.
  const std::string of_b = result_of(publisher_b->call("event.publish", Json{{"name", "x.y"}, {"tenant_id", ""}}))
                               .at("event_id")
                               .get<std::string>();
  const std::string of_a =
      result_of(publisher_a->call("event.publish", Json{{"name", "x.y"}})).at("event_id").get<std::string>();
  const std::string for_b = result_of(super->call("event.publish", Json{{"name", "x.y"}, {"tenant_id", org_b_}}))
                                .at("event_id")
                                .get<std::string>();

  // Each non-super caller lists only its organisation's events and subscribers. The super_admin
  // key lists all of them in publishing order.
  const Json seen_by_b = result_of(reader_b->call("event.subscribe_list", Json::object()));
  EXPECT_EQ(event_ids(seen_by_b.at("events")), (std::vector<std::string>{of_b, for_b}));
  for (const auto& event : seen_by_b.at("events")) EXPECT_EQ(event.at("tenant_id"), org_b_);
  EXPECT_EQ(subscriber_names(seen_by_b.at("subscribers")), std::vector<std::string>{"sub-b/s"});
  const Json seen_by_a = result_of(publisher_a->call("event.subscribe_list", Json::object()));
  EXPECT_EQ(event_ids(seen_by_a.at("events")), std::vector<std::string>{of_a});
  EXPECT_EQ(seen_by_a.at("events")[0].at("tenant_id"), org_a_);
  EXPECT_EQ(subscriber_names(seen_by_a.at("subscribers")), std::vector<std::string>{"sub-a/s"});
  const Json seen_by_super = result_of(super->call("event.subscribe_list", Json::object()));
  EXPECT_EQ(event_ids(seen_by_super.at("events")), (std::vector<std::string>{of_b, of_a, for_b}));
  EXPECT_EQ(subscriber_names(seen_by_super.at("subscribers")), (std::vector<std::string>{"sub-a/s", "sub-b/s"}));

  // subscribers_active is also limited to the caller's organisation: B's publisher sees only
  // sub-b, while super sees both.
  EXPECT_EQ(subscriber_names(result_of(publisher_b->call("event.subscribers_active", Json{{"name", "x.y"}}))
                                 .at("subscribers")),
            std::vector<std::string>{"sub-b/s"});
  EXPECT_EQ(subscriber_names(result_of(super->call("event.subscribers_active", Json{{"name", "x.y"}}))
                                 .at("subscribers")),
            (std::vector<std::string>{"sub-a/s", "sub-b/s"}));
}

}  // namespace
}  // namespace agent_runtime::server::event_methods_test
