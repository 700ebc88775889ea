// The "webhook." requests over the Unix socket of a running runtime, with extensions that declare
// webhooks: every refusal with its exact code, text and details in the order of the checks (and
// nothing stored after it), the values a created webhook is stored with, listings of declared
// then dynamic webhooks with their filters and addresses, concurrent creates, deletion, and the
// organisation rules of multi-tenant operation.

#include "server/webhook_methods.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/manual_clock.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "support/instants.hpp"
#include "support/key_ring.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/response_checks.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_proto::WebhookResponseMode;
using test_support::at;
using test_support::expect_exact;
using test_support::error_of;
using test_support::expect_error;
using test_support::ExpectedError;
using test_support::result_of;
using test_support::SocketRuntime;
using test_support::StandInExtension;
using webhook::DynamicWebhookEntry;
using webhook::DynamicWebhookSpec;

// Registers `id` declaring `webhooks` (and presenting `api_key`); true on the RegisterAck.
bool register_declaring(StandInExtension& extension, std::string_view id, Json webhooks,
                        std::optional<std::string> api_key = std::nullopt) {
  // Builds the register message with the webhooks under "capabilities"; "api_key" is added on the
  // next line only when a key is given, so keyless registrations carry no such field.
  Json payload{{"id", id}, {"version", "1.0"}, {"capabilities", Json{{"webhooks", std::move(webhooks)}}}};
  if (api_key) payload["api_key"] = *api_key;
  // send_payload returns the correlation id that receive_reply then uses to pick out the answer to
  // this one message.
  const std::string correlation_id = extension.send_payload("register", agent_proto::json::dump(payload));
  auto ack = extension.receive_reply(correlation_id);
  // An absent reply or a reply of any other type yields false, which the callers turn into a
  // failed assertion.
  return ack && ack->type == "register_ack";
}

// A runtime on 2025-03-01T09:00:00.250Z (the dynamic webhooks' creation time) with `configure`
// applied, an extension "ext-github" declaring the webhooks "github" and "alpha", and a client.
class WebhookRequestsTest : public testing::Test {
 protected:
  // Starts from the builder's base configuration and sets the port before `configure` runs, so a
  // derived fixture can override any field, the port included.
  static config::RuntimeConfig config_with(const std::function<void(config::RuntimeConfig&)>& configure) {
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    // The listener is never bound here; its default address is what the addresses show.
    config.webhook_ingress.port = 9100;
    // An empty std::function is skipped here, because calling one throws std::bad_function_call.
    if (configure) configure(config);
    return config;
  }

  // Derived fixtures pass their configuration change through this constructor. runtime_ can be
  // built in the initializer list only because clock_ and builder_ are declared, and so
  // initialized, before it.
  explicit WebhookRequestsTest(const std::function<void(config::RuntimeConfig&)>& configure = {})
      : runtime_(builder_.build(config_with(configure), clock_)) {}

  void SetUp() override {
    // Registers the declaring extension before anything else, so every test starts with both
    // declared webhooks in the registry. 'github' routes to a target with a dedupe header, and
    // 'alpha' uses a worker list in sync mode; the listing test expects these values back exactly.
    ASSERT_TRUE(register_declaring(
        declaring_, "ext-github",
        Json::array({Json{{"name", "github"}, {"target", "ingest"}, {"dedupe_header", "X-GitHub-Delivery"}},
                     Json{{"name", "alpha"},
                          {"worker_list", Json::array({"a", "b"})},
                          {"response_mode", "sync"},
                          {"timeout_ms", 1500},
                          {"description", "first"}}})));
    // The client registers without an API key, so any webhook it creates records no key id.
    ASSERT_TRUE(client_.register_client("operator"));
  }

  std::optional<ResponseMsg> call(std::string_view method, const Json& params) { return client_.call(method, params); }

  // "tenant/name" of every dynamic webhook, read from the store.
  std::vector<std::string> stored() {
    // Reads the store directly rather than through webhook.list, so a refusal that wrote anything
    // would show up whatever the listing filters hide. If the run yields nothing, the empty list
    // is returned and the equality checks report the mismatch.
    auto all = runtime_.run(runtime_.server().dynamic_webhook_store()->list(std::nullopt));
    std::vector<std::string> keys;
    if (!all) return keys;
    // Tenant and name are joined with '/', e.g. tenant 'default' and name 'orders' give
    // 'default/orders'.
    for (const auto& entry : *all) keys.push_back(entry.tenant_id + "/" + entry.name);
    return keys;
  }
  std::optional<DynamicWebhookEntry> entry(std::string tenant, std::string name) {
    auto found = runtime_.run(runtime_.server().dynamic_webhook_store()->get(std::move(tenant), std::move(name)));
    // The run yields an optional around the store's own optional; a failed run and a missing entry
    // both collapse to nullopt.
    return found ? *found : std::nullopt;
  }

  // A manual clock does not advance unless told to, so every created_at in the replies below
  // equals this instant, milliseconds included.
  std::shared_ptr<agent_async::ManualClock> clock_ =
      std::make_shared<agent_async::ManualClock>(at("2025-03-01T09:00:00.250Z"));
  test_support::ServerBuilder builder_;
  // Declaration order is initialization order: the builder and clock exist before runtime_ is
  // built from them, and both connections below need runtime_'s socket path.
  SocketRuntime runtime_;
  // Kept as its own connection, so a test can close it and watch its declared webhooks leave the
  // registry.
  StandInExtension declaring_{runtime_.socket_path()};
  StandInExtension client_{runtime_.socket_path()};
};

// Every refusal of the three requests, each with its code, text and details; the checks come in
// their order (both targets before a bad response mode, a bad name before anything else). None
// stores a webhook.
TEST_F(WebhookRequestsTest, RefusesBadRequestsWithExactErrors) {
  // Stores 'default/orders' first so that the taken-name case has something to collide with; the
  // final store check then proves that no refused request added an entry.
  ASSERT_TRUE(result_of(call("webhook.create", Json{{"name", "orders"}, {"target", "ingest"}})).is_object());
  const Json base{{"name", "hook"}, {"target", "ingest"}};
  // Overlays the given keys onto base, so each case changes only what it exercises; e.g.
  // with({{"name", 1}}) keeps target 'ingest' and replaces only the name.
  auto with = [&](Json changes) {
    Json params = base;
    for (auto& [key, value] : changes.items()) params[key] = value;
    return params;
  };
  // Malformed-message refusals carry null details.
  auto malformed = [](std::string message) {
    return ExpectedError{FrameworkErrorCode::ProtoMalformedMessage, std::move(message), nullptr};
  };
  auto invalid = [](std::string message, Json details) {
    return ExpectedError{FrameworkErrorCode::WebhookConfigInvalid, std::move(message), std::move(details)};
  };
  // The message quotes the name after trimming: ' new hook ' is reported as 'new hook', so it is
  // the inner space that is refused, not the outer ones.
  auto illegal = [](std::string_view name) {
    return ExpectedError{FrameworkErrorCode::ProtoMalformedMessage,
                         "webhook.create: name '" + std::string(name) +
                             "' contains an illegal character; names must not contain '/' or whitespace",
                         Json{{"name", name}}};
  };
  const Json hook{{"webhook", "hook"}};
  // Shared by three cases: a missing, a negative (-1) and a fractional (2.5) timeout all read as
  // no timeout at all.
  const std::string sync_without_timeout = "webhook 'hook' declares response_mode = sync but no timeout_ms";
  struct Case {
    std::string name;
    std::string method;
    Json params;
    ExpectedError error;
  };
  const std::vector<Case> cases = {
      {"CreateArray", "webhook.create", Json::array({base}), malformed("webhook.create requires a JSON object payload")},
      {"CreateNoName", "webhook.create", Json{{"target", "ingest"}},
       malformed("webhook.create requires a non-empty 'name' string")},
      {"CreateBlankName", "webhook.create", with({{"name", "\u2003 "}}),
       malformed("webhook.create requires a non-empty 'name' string")},
      {"CreateNumericName", "webhook.create", with({{"name", 1}}),
       malformed("webhook.create requires a non-empty 'name' string")},
      {"CreateNameWithSpace", "webhook.create", with({{"name", " new hook "}, {"target", 3}}), illegal("new hook")},
      {"CreateNameWithTab", "webhook.create", with({{"name", "new\thook"}}), illegal("new\thook")},
      {"CreateNameWithSlash", "webhook.create", with({{"name", "new/hook"}}), illegal("new/hook")},
      {"CreateBothBeforeResponseMode", "webhook.create",
       with({{"worker_list", Json::array({"a"})}, {"response_mode", "bogus"}}),
       invalid("webhook 'hook' declares both `target` and `worker_list`; exactly one is allowed",
               Json{{"reason", "target_and_worker_list_both_set"}, {"webhook", "hook"}})},
      {"CreateNumbersOnlyWorkerList", "webhook.create", Json{{"name", "hook"}, {"worker_list", Json::array({1, 2})}},
       invalid("webhook 'hook' must declare either `target` or `worker_list`",
               Json{{"reason", "no_target_or_worker_list"}, {"webhook", "hook"}})},
      {"CreateEmptyTargetEmptyList", "webhook.create", with({{"target", ""}, {"worker_list", Json::array()}}),
       invalid("webhook 'hook' must declare either `target` or `worker_list`",
               Json{{"reason", "no_target_or_worker_list"}, {"webhook", "hook"}})},
      {"CreateResponseModeInCapitals", "webhook.create", with({{"response_mode", "SYNC"}}),
       malformed("webhook.create: unknown response_mode 'SYNC'")},
      {"CreateSyncWithoutTimeout", "webhook.create", with({{"response_mode", "sync"}}),
       invalid(sync_without_timeout, hook)},
      {"CreateSyncWithNegativeTimeout", "webhook.create", with({{"response_mode", "sync"}, {"timeout_ms", -1}}),
       invalid(sync_without_timeout, hook)},
      {"CreateSyncWithFractionalTimeout", "webhook.create", with({{"response_mode", "sync"}, {"timeout_ms", 2.5}}),
       invalid(sync_without_timeout, hook)},
      {"CreateTimeoutAboveTheColumn", "webhook.create", with({{"timeout_ms", 9223372036854775808ULL}}),
       invalid("webhook 'hook' declares timeout_ms above 9223372036854775807", hook)},
      {"CreateTtlAboveSevenDays", "webhook.create", with({{"dedupe_ttl_secs", 604801}}),
       invalid("webhook 'hook' declares dedupe_ttl_secs > 7 days", hook)},
      {"CreateHealthTenant", "webhook.create", with({{"tenant_id", " _health\n"}}),
       malformed("webhook.create: tenant_id '_health' is reserved for the webhook listener's health probe")},
      {"CreateDeclaredName", "webhook.create", with({{"name", "github"}, {"tenant_id", "acme"}}),
       ExpectedError{FrameworkErrorCode::RegistryConflict, "Webhook 'github' is already registered as a declared webhook",
                     Json{{"name", "github"}, {"source", "declared"}}}},
      {"CreateTakenName", "webhook.create", with({{"name", " orders"}, {"tenant_id", "default"}}),
       ExpectedError{FrameworkErrorCode::RegistryConflict, "Webhook 'orders' is already registered for tenant 'default'",
                     Json{{"name", "orders"}, {"source", "dynamic"}, {"tenant_id", "default"}}}},
      {"DeleteNull", "webhook.delete", nullptr, malformed("webhook.delete requires a JSON object payload")},
      {"DeleteNoName", "webhook.delete", Json{{"tenant_id", "default"}},
       malformed("webhook.delete requires a non-empty 'name' string")},
      {"DeleteEmptyName", "webhook.delete", Json{{"name", ""}},
       malformed("webhook.delete requires a non-empty 'name' string")},
      {"ListSourceInCapitals", "webhook.list", Json{{"source", "Dynamic"}},
       malformed("webhook.list: unknown source 'Dynamic' (expected declared | dynamic | all)")},
  };
  // SCOPED_TRACE adds the case name to any failure. All cases run against one runtime and one
  // store, so each must leave the store as it found it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(call(c.method, c.params), c.error);
  }
  // Only the entry created before the cases remains, so none of the refusals wrote to the store,
  // including the late conflict checks.
  EXPECT_EQ(stored(), std::vector<std::string>{"default/orders"});
}

// The values a created webhook is stored with and its reply: the trimmed name and tenant, the
// lenient readings of the targets, the response mode, the time limit and the replay window.
TEST_F(WebhookRequestsTest, StoresWhatCreateReads) {
  struct Case {
    std::string name;
    Json params;  // besides "name": "hook-{n}"
    std::string tenant;
    std::function<void(DynamicWebhookSpec&)> expected;  // from the defaults over target "ingest"
  };
  // Leaves the defaults over target 'ingest' untouched; it is used where an odd input value is
  // ignored rather than refused.
  auto target_only = [](DynamicWebhookSpec&) {};
  // A tenant of another type falls back to 'default', and a numeric response mode or a text TTL
  // falls back to its default instead of being refused. Non-string items are dropped from worker
  // lists ([7, "a", null] keeps "a"). The target is not trimmed (' ingest ' is stored as sent), an
  // empty target or an empty dedupe header counts as absent, and async mode still stores its
  // timeout, up to the signed 64-bit maximum.
  const std::vector<Case> cases = {
      {"TrimmedTenant", Json{{"target", "ingest"}, {"tenant_id", " acme\t"}}, "acme", target_only},
      {"TenantOfAnotherTypeIsDefault", Json{{"target", "ingest"}, {"tenant_id", 5}}, "default", target_only},
      {"EmptyTargetAndAWorkerList", Json{{"target", ""}, {"worker_list", Json::array({7, "a", nullptr})}}, "default",
       [](DynamicWebhookSpec& spec) {
         // The empty target is stored as no target at all, so the default 'ingest' has to be
         // reset.
         spec.target.reset();
         spec.worker_list = {"a"};
       }},
      {"TargetAndAnEmptyList", Json{{"target", " ingest "}, {"worker_list", Json::array()}}, "default",
       [](DynamicWebhookSpec& spec) { spec.target = " ingest "; }},
      {"NumericResponseModeIsAsync", Json{{"target", "ingest"}, {"response_mode", 1}}, "default", target_only},
      {"SyncWithZeroTimeout", Json{{"target", "ingest"}, {"response_mode", "sync"}, {"timeout_ms", 0}}, "default",
       [](DynamicWebhookSpec& spec) {
         // Zero passes the sync-mode check that refuses -1 and 2.5 in the refusal cases.
         spec.response_mode = WebhookResponseMode::sync;
         spec.timeout_ms = 0;
       }},
      {"AsyncKeepsItsTimeout", Json{{"target", "ingest"}, {"response_mode", "async"}, {"timeout_ms", 9223372036854775807LL}},
       "default", [](DynamicWebhookSpec& spec) { spec.timeout_ms = 9223372036854775807ULL; }},
      {"SevenDays", Json{{"target", "ingest"}, {"dedupe_ttl_secs", 604800}, {"dedupe_header", "X-Id"}}, "default",
       [](DynamicWebhookSpec& spec) {
         // 604800 seconds is exactly seven days, the largest window accepted; 604801 is refused.
         spec.dedupe_ttl_secs = 604800;
         spec.dedupe_header = "X-Id";
       }},
      {"ZeroTtl", Json{{"target", "ingest"}, {"dedupe_ttl_secs", 0}, {"dedupe_header", ""}}, "default",
       [](DynamicWebhookSpec& spec) { spec.dedupe_ttl_secs = 0; }},
      {"TextTtlIsTheDefault", Json{{"target", "ingest"}, {"dedupe_ttl_secs", "60"}}, "default", target_only},
      {"EmptyDescription", Json{{"target", "ingest"}, {"description", ""}}, "default",
       [](DynamicWebhookSpec& spec) { spec.description = ""; }},
  };
  // The index gives each webhook its own name ('hook-0', 'hook-1', …), so no case meets the
  // conflict of an earlier one under the same tenant.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "hook-" + std::to_string(i);
    Json params = c.params;
    // The tab before the name and the space after it show that the name is trimmed before it is
    // stored and echoed.
    params["name"] = "\t" + name + " ";
    const Json reply = result_of(call("webhook.create", params));
    // created_at is the clock's instant written with an explicit +00:00 offset. public_url is the
    // listener's default address and port followed by /webhooks/, the tenant and then the name;
    // e.g. case 0 ends in /webhooks/acme/hook-0.
    expect_exact(reply, Json{{"created_at", "2025-03-01T09:00:00.250+00:00"},
                             {"name", name},
                             {"public_url", "http://127.0.0.1:9100/webhooks/" + c.tenant + "/" + name},
                             {"tenant_id", c.tenant}});
    // Looked up under the expected tenant and the trimmed name, so a wrong tenant or an untrimmed
    // name shows up as a missing entry.
    const auto stored_entry = entry(c.tenant, name);
    ASSERT_TRUE(stored_entry.has_value());
    // Starts from the spec's defaults plus target 'ingest', as every case's params do; each case
    // then adjusts only the fields its input should change.
    DynamicWebhookSpec expected;
    expected.target = "ingest";
    c.expected(expected);
    EXPECT_EQ(stored_entry->spec, expected);
    EXPECT_FALSE(stored_entry->created_by_api_key_id.has_value());
  }
}

// The listing: the declared webhooks by name (with the declaring extension's id), then the
// dynamic ones in the store's order; the filters by source (a number lists both) and by tenant
// (declared ones whatever the tenant); "last_fired_at" null until a delivery stamps it.
TEST_F(WebhookRequestsTest, ListsDeclaredThenDynamicWebhooks) {
  // Unlike a name, a tenant may contain '/' and a space; its address percent-encodes them.
  ASSERT_TRUE(result_of(call("webhook.create", Json{{"name", "orders"}, {"target", "ingest"}, {"tenant_id", "b/c d"}}))
                  .is_object());
  // The same name under another tenant succeeds, because dynamic names only need to differ within
  // a tenant.
  ASSERT_TRUE(result_of(call("webhook.create",
                             Json{{"name", "orders"}, {"worker_list", Json::array({"x"})}, {"response_mode", "sync"},
                                  {"timeout_ms", 2000}, {"tenant_id", "acme"}, {"description", "acme orders"}}))
                  .is_object());
  // Declared views have no tenant_id, created_at or last_fired_at, and their addresses have no
  // tenant segment. Unset fields are null, except worker_list, which becomes an empty array. None
  // of these webhooks declares a replay window, yet all of them show 86400 seconds, one day.
  const Json alpha{{"name", "alpha"},
                   {"source", "declared"},
                   {"target", nullptr},
                   {"worker_list", Json::array({"a", "b"})},
                   {"response_mode", "sync"},
                   {"timeout_ms", 1500},
                   {"dedupe_header", nullptr},
                   {"dedupe_ttl_secs", 86400},
                   {"description", "first"},
                   {"owning_extension", "ext-github"},
                   {"public_url", "http://127.0.0.1:9100/webhooks/alpha"}};
  const Json github{{"name", "github"},
                    {"source", "declared"},
                    {"target", "ingest"},
                    {"worker_list", Json::array()},
                    {"response_mode", "async"},
                    {"timeout_ms", nullptr},
                    {"dedupe_header", "X-GitHub-Delivery"},
                    {"dedupe_ttl_secs", 86400},
                    {"description", nullptr},
                    {"owning_extension", "ext-github"},
                    {"public_url", "http://127.0.0.1:9100/webhooks/github"}};
  // Dynamic views add the tenant, creation and last-fired times and the creating key's id, all
  // after the routing fields.
  const Json acme{{"name", "orders"},
                  {"source", "dynamic"},
                  {"tenant_id", "acme"},
                  {"target", nullptr},
                  {"worker_list", Json::array({"x"})},
                  {"response_mode", "sync"},
                  {"timeout_ms", 2000},
                  {"dedupe_header", nullptr},
                  {"dedupe_ttl_secs", 86400},
                  {"description", "acme orders"},
                  {"created_at", "2025-03-01T09:00:00.250+00:00"},
                  {"last_fired_at", nullptr},
                  {"created_by_api_key_id", nullptr},
                  {"public_url", "http://127.0.0.1:9100/webhooks/acme/orders"}};
  // Copies acme and overwrites only what differs: the tenant, async routing to a target, no
  // description, and the address, where '/' becomes %2F and ' ' becomes %20.
  Json slashed = acme;
  slashed["tenant_id"] = "b/c d";
  slashed["target"] = "ingest";
  slashed["worker_list"] = Json::array();
  slashed["response_mode"] = "async";
  slashed["timeout_ms"] = nullptr;
  slashed["description"] = nullptr;
  slashed["public_url"] = "http://127.0.0.1:9100/webhooks/b%2Fc%20d/orders";

  // Declared ones come by name, alpha before github although github was declared first; acme comes
  // before 'b/c d' although it was created after it.
  expect_exact(result_of(call("webhook.list", Json::object())),
               Json{{"webhooks", Json::array({alpha, github, acme, slashed})}});
  // Each view becomes 'tenant/name', with '-' standing for the missing tenant_id of a declared
  // webhook.
  auto names = [&](const Json& params) {
    std::vector<std::string> listed;
    const Json reply = result_of(call("webhook.list", params));
    for (const Json& view : reply.at("webhooks")) {
      listed.push_back(view.value("tenant_id", "-") + "/" + view.at("name").get<std::string>());
    }
    return listed;
  };
  using Names = std::vector<std::string>;
  // A non-string source, and params that are not even an object, both list everything rather than
  // being refused.
  EXPECT_EQ(names(Json{{"source", 7}}), (Names{"-/alpha", "-/github", "acme/orders", "b/c d/orders"}));
  EXPECT_EQ(names(Json::array({"declared"})), (Names{"-/alpha", "-/github", "acme/orders", "b/c d/orders"}));
  EXPECT_EQ(names(Json{{"source", "declared"}}), (Names{"-/alpha", "-/github"}));
  EXPECT_EQ(names(Json{{"source", "dynamic"}}), (Names{"acme/orders", "b/c d/orders"}));
  // The tenant filter drops 'b/c d' but keeps both declared webhooks.
  EXPECT_EQ(names(Json{{"tenant_id", "acme"}}), (Names{"-/alpha", "-/github", "acme/orders"}));
  // With an empty tenant_id no dynamic webhook is listed, only the declared ones.
  EXPECT_EQ(names(Json{{"tenant_id", ""}, {"source", "all"}}), (Names{"-/alpha", "-/github"}));

  // A delivery stamps the dynamic webhook it fired.
  ASSERT_TRUE(runtime_.run(
      [](std::shared_ptr<webhook::DynamicWebhookStore> store) -> agent_async::Task<bool> {
        // The listener is never bound here, so the stamp is written straight through the store
        // rather than by a real delivery.
        co_await store->touch_last_fired("acme", "orders", at("2025-03-01T10:00:00Z"));
        co_return true;
      }(runtime_.server().dynamic_webhook_store())));
  // The two filters together leave just acme/orders, so index 0 is that webhook.
  const Json listed = result_of(call("webhook.list", Json{{"tenant_id", "acme"}, {"source", "dynamic"}}));
  // The stamp has whole seconds, so it comes back with the +00:00 offset and no fraction, unlike
  // created_at.
  EXPECT_EQ(listed.at("webhooks").at(0).at("last_fired_at"), "2025-03-01T10:00:00+00:00");
}

// Two creates of one tenant and name sent together: one is stored, the other meets the conflict.
// Deleting looks the name up unchanged, and a second delete answers false.
TEST_F(WebhookRequestsTest, ConcurrentCreatesAndDeletes) {
  const Json params{{"name", "race"}, {"target", "ingest"}};
  // request only sends and returns the correlation id; both creates are sent before either reply
  // is read, so they are in flight together.
  const std::string first = client_.request("webhook.create", params);
  const std::string second = client_.request("webhook.create", params);
  // The replies are keyed by correlation id, so the order of arrival does not matter.
  const auto replies = client_.receive_replies({first, second});
  const auto one = StandInExtension::response_of(replies.at(first));
  const auto other = StandInExtension::response_of(replies.at(second));
  ASSERT_TRUE(one && other);
  // Either create may win the race, so the assertion only requires that exactly one has a result.
  ASSERT_NE(one->result.has_value(), other->result.has_value());
  EXPECT_EQ((one->error ? one : other)->error->code, FrameworkErrorCode::RegistryConflict);
  // A single entry is stored, so the losing create wrote nothing.
  EXPECT_EQ(stored(), std::vector<std::string>{"default/race"});

  // The delete does not trim the name: ' race' matches nothing, is echoed as sent and answers
  // deleted false rather than an error.
  expect_exact(result_of(call("webhook.delete", Json{{"name", " race"}})),
               Json{{"deleted", false}, {"name", " race"}, {"tenant_id", "default"}});
  // A blank tenant falls back to 'default', so this delete finds the entry.
  expect_exact(result_of(call("webhook.delete", Json{{"name", "race"}, {"tenant_id", " "}})),
               Json{{"deleted", true}, {"name", "race"}, {"tenant_id", "default"}});
  expect_exact(result_of(call("webhook.delete", Json{{"name", "race"}})),
               Json{{"deleted", false}, {"name", "race"}, {"tenant_id", "default"}});
  // Declared webhooks are never affected.
  expect_exact(result_of(call("webhook.delete", Json{{"name", "github"}})),
               Json{{"deleted", false}, {"name", "github"}, {"tenant_id", "default"}});
  // Both declared webhooks are still listed after the attempt to delete 'github'.
  EXPECT_EQ(result_of(call("webhook.list", Json{{"source", "declared"}})).at("webhooks").size(), 2U);
}

// A name an extension declared is refused whatever the tenant while the extension is
// connected, and free again once it has gone.
TEST_F(WebhookRequestsTest, DeclaredNamesAreTakenWhileTheirExtensionIsConnected) {
  // A tenant other than 'default', to show that a declared name is refused under any tenant.
  const Json params{{"name", "github"}, {"target", "ingest"}, {"tenant_id", "zeta"}};
  EXPECT_EQ(error_of(call("webhook.create", params)).code, FrameworkErrorCode::RegistryConflict);
  // Closing the connection removes the extension, but not at once, so the registry is polled until
  // 'github' is gone.
  declaring_.close();
  ASSERT_TRUE(test_support::eventually([&] { return !runtime_.server().registry().get_webhook("github"); }));
  // The same params now succeed, so the earlier refusal came from the declared name alone.
  EXPECT_TRUE(result_of(call("webhook.create", params)).is_object());
}

class WorkerListsRefusedTest : public WebhookRequestsTest {
 protected:
  // The change goes through the base constructor so that the runtime is built with it; SetUp still
  // registers 'alpha' with its worker list.
  WorkerListsRefusedTest()
      : WebhookRequestsTest([](config::RuntimeConfig& config) {
          config.webhook_ingress.allow_worker_list = false;
          // Two trailing slashes, to show that all of them are stripped when addresses are built.
          config.webhook_ingress.public_url = "https://hooks.example.com//";
        }) {}
};

// With worker lists switched off, a dynamic webhook may only name a target (declared ones are
// not affected); addresses use the public base without its trailing slashes.
TEST_F(WorkerListsRefusedTest, OnlyTargetsAreAccepted) {
  // Refused with WebhookConfigInvalid and only the webhook's name in the details.
  expect_error(call("webhook.create", Json{{"name", "hook"}, {"worker_list", Json::array({"a"})}}),
               ExpectedError{FrameworkErrorCode::WebhookConfigInvalid,
                             "webhook 'hook' declares `worker_list` but the operator has set "
                             "webhook_ingress.allow_worker_list = false",
                             Json{{"webhook", "hook"}}});
  const Json created = result_of(call("webhook.create", Json{{"name", "hook"}, {"target", "ingest"}}));
  // The public base replaces the listener's address, and the path keeps /webhooks/, tenant and
  // name.
  EXPECT_EQ(created.at("public_url"), "https://hooks.example.com/webhooks/default/hook");
  const Json declared = result_of(call("webhook.list", Json{{"source", "declared"}}));
  // alpha comes first by name and keeps its worker list, so the switch is enforced on dynamic
  // creates only.
  EXPECT_EQ(declared.at("webhooks").at(0).at("public_url"), "https://hooks.example.com/webhooks/alpha");
  EXPECT_EQ(declared.at("webhooks").at(0).at("worker_list"), Json::array({"a", "b"}));
}

// In multi-tenant operation create and delete need a tenant; a key of one organisation can
// neither list, create nor delete another's dynamic webhooks, "super_admin" reaches them all,
// and a listing without "tenant_id" shows the caller's organisation only (declared webhooks for
// everyone).
TEST(WebhookRequestsTenantsTest, KeysReachTheirOwnOrganisation) {
  // Built without the fixture, because this test needs multi-tenant mode and an API key store.
  test_support::ServerBuilder builder;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.multi_tenant = true;
  // Low argon2 memory and iteration counts make each key hash cheap, which keeps the test quick.
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  RuntimeServer built = builder.build(std::move(config));
  // Each issued key carries a scope and an organisation: a's key is webhook_admin for org-a, b's
  // is admin for org-b, and the super_admin key also belongs to org-a.
  auto keys = std::make_shared<test_support::KeyRing>();
  const std::string key_a = keys->issue(Scope::webhook_admin, "org-a");
  const std::string key_b = keys->issue(Scope::admin, "org-b");
  const std::string key_super = keys->issue(Scope::super_admin, "org-a");
  // Attaches the key ring to the built server, so the keys issued above are the ones that the
  // registrations below present.
  SocketRuntime runtime(std::move(built).with_api_key_store(keys));
  StandInExtension declaring(runtime.socket_path());
  // The declaring extension presents key_a, yet its 'shared' webhook is listed for every caller
  // below.
  ASSERT_TRUE(register_declaring(declaring, "ext", Json::array({Json{{"name", "shared"}, {"target", "t"}}}), key_a));
  StandInExtension a(runtime.socket_path());
  ASSERT_TRUE(a.register_client("client-a", key_a));
  StandInExtension b(runtime.socket_path());
  ASSERT_TRUE(b.register_client("client-b", key_b));
  StandInExtension super(runtime.socket_path());
  ASSERT_TRUE(super.register_client("client-super", key_super));

  auto create = [](std::optional<std::string> tenant) {
    Json params{{"name", "orders"}, {"target", "ingest"}};
    if (tenant) params["tenant_id"] = *tenant;
    return params;
  };
  // Null details; a delete with an empty tenant_id is refused with this same error.
  const ExpectedError missing{FrameworkErrorCode::ProtoMalformedMessage,
                              "tenant_id is required when QUELMO_MULTI_TENANT=1", nullptr};
  const ExpectedError denied{FrameworkErrorCode::AuthorizationDenied, "tenant 'org-a' is not the caller's organisation",
                             Json{{"tenant_id", "org-a"}}};
  expect_error(a.call("webhook.create", create(std::nullopt)), missing);
  expect_error(a.call("webhook.delete", Json{{"name", "orders"}, {"tenant_id", ""}}), missing);
  // An organisation's own key may create under its tenant once the tenant is given.
  EXPECT_TRUE(result_of(a.call("webhook.create", create("org-a"))).is_object());
  // b's admin scope does not reach org-a: create, delete and list are all refused with the same
  // denial.
  expect_error(b.call("webhook.create", create("org-a")), denied);
  expect_error(b.call("webhook.delete", Json{{"name", "orders"}, {"tenant_id", "org-a"}}), denied);
  expect_error(b.call("webhook.list", Json{{"tenant_id", "org-a"}}), denied);
  EXPECT_TRUE(result_of(b.call("webhook.create", create("org-b"))).is_object());
  // super_admin may create under an organisation for which no key was issued.
  EXPECT_TRUE(result_of(super.call("webhook.create", create("org-c"))).is_object());

  // Collects only each view's tenant, with '-' for a declared webhook.
  auto listed = [](StandInExtension& client, const Json& params) {
    std::vector<std::string> names;
    const Json reply = result_of(client.call("webhook.list", params));
    for (const Json& view : reply.at("webhooks")) names.push_back(view.value("tenant_id", "-"));
    return names;
  };
  using Tenants = std::vector<std::string>;
  // With no tenant_id, a sees the declared webhook and its own org-a entry, but neither org-b nor
  // org-c.
  EXPECT_EQ(listed(a, Json::object()), (Tenants{"-", "org-a"}));
  EXPECT_EQ(listed(b, Json{{"source", "dynamic"}}), Tenants{"org-b"});
  // super_admin sees every organisation, although its key belongs to org-a.
  EXPECT_EQ(listed(super, Json::object()), (Tenants{"-", "org-a", "org-b", "org-c"}));
  // A tenant filter narrows the dynamic entries but still keeps the declared webhook.
  EXPECT_EQ(listed(super, Json{{"tenant_id", "org-b"}}), (Tenants{"-", "org-b"}));
  // super_admin deletes in another organisation, and the reply names that tenant.
  expect_exact(result_of(super.call("webhook.delete", Json{{"name", "orders"}, {"tenant_id", "org-b"}})),
               Json{{"deleted", true}, {"name", "orders"}, {"tenant_id", "org-b"}});
  // After the delete, b has no dynamic webhook left.
  EXPECT_EQ(listed(b, Json{{"source", "dynamic"}}), Tenants{});
}

}  // namespace
}  // namespace agent_runtime::server
