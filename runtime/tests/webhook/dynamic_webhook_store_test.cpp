// The contract of every dynamic-webhook store form (in memory, over SQLite and over PostgreSQL
// when QUELMO_TEST_PG_URL names a test server), and what only the database form does: the row it
// writes, how it reads rows it did not write, and its neutral answers with one error line each
// when the database fails.

#include "agent_runtime/webhook/dynamic_webhook_store.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/webhook/db_dynamic_webhook_store.hpp"
#include "agent_runtime/webhook/in_memory_dynamic_webhook_store.hpp"
#include "support/instants.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"

namespace agent_runtime::webhook {
namespace {

using agent_proto::WebhookResponseMode;
using agent_storage::dynamic_webhooks::CreateDynamicWebhookRequest;
using agent_storage::dynamic_webhooks::DynamicWebhookData;
using test_support::at;
using test_support::run_task;

// A short spec over `target`; the description tells specs apart.
DynamicWebhookSpec spec_of(std::string target, std::optional<std::string> description = std::nullopt) {
  DynamicWebhookSpec spec;
  spec.target = std::move(target);
  spec.description = std::move(description);
  return spec;
}

// Edge values that must come back unchanged: an empty item inside the worker list, the largest
// signed 64-bit timeout, a TTL of 604800 s (seven days) and an empty description, which is
// distinct from none.
DynamicWebhookSpec full_spec() {
  DynamicWebhookSpec spec;
  spec.worker_list = {"fetch", "", "report"};
  spec.response_mode = WebhookResponseMode::sync;
  spec.timeout_ms = 9223372036854775807ULL;
  spec.dedupe_header = "X-Delivery-Id";
  spec.dedupe_ttl_secs = 604800;
  spec.description = "";
  return spec;
}

// "tenant/name" of each entry, in order.
std::vector<std::string> keys_of(const std::vector<DynamicWebhookEntry>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.tenant_id + "/" + entry.name);
  return keys;
}

// A fresh store of the form under test for each case, its operations awaited one at a time.
class DynamicStoreFixture : public test_support::StoreFormFixture {
 protected:
  // Each case gets a new store; when the base fixture reports the form not ready, no store is
  // built and store_ stays null.
  void SetUp() override {
    StoreFormFixture::SetUp();
    if (!ready()) return;
    if (in_database()) {
      store_ = std::make_shared<DbDynamicWebhookStore>(storage_);
    } else {
      store_ = std::make_shared<InMemoryDynamicWebhookStore>();
    }
  }
  void TearDown() override {
    // The store is dropped before the base fixture tears down, so it no longer holds the shared
    // storage it was built over.
    store_.reset();
    StoreFormFixture::TearDown();
  }

  std::optional<DynamicWebhookEntry> create(std::string tenant, std::string name, DynamicWebhookSpec spec,
                                            std::optional<std::string> key = std::nullopt) {
    // A failed task collapses to nullopt here, so callers see the same answer as for a refused
    // create or a missing pair.
    return run_task(store_->create(std::move(tenant), std::move(name), std::move(spec), std::move(key)))
        .value_or(std::nullopt);
  }
  std::optional<DynamicWebhookEntry> get(std::string tenant, std::string name) {
    return run_task(store_->get(std::move(tenant), std::move(name))).value_or(std::nullopt);
  }
  std::vector<DynamicWebhookEntry> list(std::optional<std::string> tenant) {
    return run_task(store_->list(std::move(tenant))).value_or(std::vector<DynamicWebhookEntry>{});
  }
  std::optional<bool> remove(std::string tenant, std::string name) {
    // Kept as an optional, so a failed task (nullopt) stays distinct from a remove that found
    // nothing (false).
    return run_task(store_->remove(std::move(tenant), std::move(name)));
  }
  bool touch(std::string tenant, std::string name, agent_proto::time::Timestamp at) {
    // True when the task completed, even if no pair matched.
    return test_support::run_void_task(store_->touch_last_fired(std::move(tenant), std::move(name), at));
  }

  std::shared_ptr<DynamicWebhookStore> store_;
};

class DynamicWebhookStoreTest : public DynamicStoreFixture {
 protected:
  void TearDown() override {
    // Every operation here succeeds or meets its expected refusal, neither of which is logged.
    EXPECT_EQ(test_support::error_lines(logs_.lines()), std::vector<std::string>{});
    DynamicStoreFixture::TearDown();
  }
};

TEST_P(DynamicWebhookStoreTest, CreateReturnsTheEntryAsGiven) {
  // created_at must fall between wall-clock reads taken around the call, with 1 s of slack on each
  // side. Lookups match tenant and name exactly, so "Orders" or another tenant finds nothing.
  const auto before = agent_proto::time::now();
  auto entry = create("acme", "orders", full_spec(), "key-1");
  const auto after = agent_proto::time::now();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->tenant_id, "acme");
  EXPECT_EQ(entry->name, "orders");
  EXPECT_EQ(entry->spec, full_spec());
  EXPECT_EQ(entry->created_by_api_key_id, "key-1");
  EXPECT_GE(entry->created_at, before - std::chrono::seconds(1));
  EXPECT_LE(entry->created_at, after + std::chrono::seconds(1));
  EXPECT_FALSE(entry->last_fired_at.has_value());
  EXPECT_EQ(get("acme", "orders"), entry);
  EXPECT_FALSE(get("acme", "Orders").has_value());
  EXPECT_FALSE(get("other", "orders").has_value());
}

TEST_P(DynamicWebhookStoreTest, SecondCreateOfAPairGivesNothing) {
  auto first = create("t", "a", spec_of("first", "first"));
  ASSERT_TRUE(first.has_value());
  // The second create of ("t","a") gives nothing, not the stored entry, and leaves the first spec
  // and its absent key as they were even though this call carries a key.
  EXPECT_FALSE(create("t", "a", spec_of("second", "second"), "key").has_value());
  EXPECT_EQ(get("t", "a"), first);
  // The same name under another tenant is another webhook.
  auto other = create("u", "a", spec_of("other"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(keys_of(list(std::nullopt)), (std::vector<std::string>{"t/a", "u/a"}));
}

TEST_P(DynamicWebhookStoreTest, ListsInByteOrderOfTenantThenName) {
  // Order is by bytes, not by case or locale: 'T' (0x54) sorts before 't' (0x74), and within "t1"
  // 'B' (0x42) < '_' (0x5F) < 'a' (0x61) < a name whose first byte is 0xC3. An empty tenant filter
  // matches no entry rather than all of them.
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"t2", "a"}, {"t1", "\xc3\xa9t\xc3\xa9"}, {"t1", "a"}, {"t2", "B"}, {"t1", "_x"}, {"t1", "B"}, {"T9", "z"}}) {
    ASSERT_TRUE(create(tenant, name, spec_of("w")).has_value());
  }
  EXPECT_EQ(keys_of(list(std::nullopt)),
            (std::vector<std::string>{"T9/z", "t1/B", "t1/_x", "t1/a", "t1/\xc3\xa9t\xc3\xa9", "t2/B", "t2/a"}));
  EXPECT_EQ(keys_of(list("t1")), (std::vector<std::string>{"t1/B", "t1/_x", "t1/a", "t1/\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(list("t3").size(), 0U);
  EXPECT_EQ(list("").size(), 0U);
}

TEST_P(DynamicWebhookStoreTest, RemoveAnswersWhetherAnEntryWasRemoved) {
  // Remove answers true only when a row went away; afterwards the pair can be created again, and
  // get returns the new spec.
  EXPECT_EQ(remove("t", "a"), false);
  ASSERT_TRUE(create("t", "a", spec_of("w", "old")).has_value());
  ASSERT_TRUE(create("u", "a", spec_of("w")).has_value());
  EXPECT_EQ(remove("t", "a"), true);
  EXPECT_EQ(remove("t", "a"), false);
  EXPECT_FALSE(get("t", "a").has_value());
  EXPECT_EQ(keys_of(list(std::nullopt)), std::vector<std::string>{"u/a"});
  ASSERT_TRUE(create("t", "a", spec_of("w", "new")).has_value());
  EXPECT_EQ(get("t", "a")->spec.description, "new");
}

TEST_P(DynamicWebhookStoreTest, TouchSetsOnlyLastFiredAt) {
  // Touch replaces last_fired_at with any timestamp, even an earlier one: 2030 then 2001 leaves
  // 2001. Clearing it on the read entry gives back exactly the created entry, so no other field
  // moved. Touching an unknown pair still succeeds and adds no row.
  auto created = create("t", "a", full_spec(), "key");
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(touch("t", "a", at("2030-05-06T07:08:09.123Z")));
  auto touched = get("t", "a");
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->last_fired_at, at("2030-05-06T07:08:09.123Z"));
  touched->last_fired_at.reset();
  EXPECT_EQ(touched, created);
  ASSERT_TRUE(touch("t", "a", at("2001-01-01T00:00:00Z")));
  EXPECT_EQ(list("t").at(0).last_fired_at, at("2001-01-01T00:00:00Z"));
  // Unknown pairs change nothing.
  ASSERT_TRUE(touch("t", "b", at("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(touch("u", "a", at("2030-01-01T00:00:00Z")));
  EXPECT_EQ(keys_of(list(std::nullopt)), std::vector<std::string>{"t/a"});
}

TEST_P(DynamicWebhookStoreTest, ConcurrentCreatesOfOnePairHaveOneWinner) {
  // All 32 tasks are created before any runs, each with its caller number in the description;
  // exactly one returns an entry, and its description is the one stored.
  constexpr int kCreates = 32;
  std::vector<agent_async::Task<std::optional<DynamicWebhookEntry>>> creates;
  for (int i = 0; i < kCreates; ++i) {
    creates.push_back(store_->create("t", "race", spec_of("w", "caller " + std::to_string(i)), std::nullopt));
  }
  std::vector<std::string> winners;
  for (const auto& result : test_support::run_concurrently(std::move(creates), 4)) {
    ASSERT_TRUE(result.has_value());
    if (*result) winners.push_back(*(*result)->spec.description);
  }
  ASSERT_EQ(winners.size(), 1U);
  EXPECT_EQ(get("t", "race")->spec.description, winners[0]);
  EXPECT_EQ(list(std::nullopt).size(), 1U);
}

// form_name labels each instance, so a failure reports which store form produced it.
INSTANTIATE_TEST_SUITE_P(Forms, DynamicWebhookStoreTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

class DbDynamicWebhookStoreTest : public DynamicStoreFixture {
 protected:
  // Writes a row as the storage takes it, texts and numbers unchecked.
  void plant_row(std::string name, DynamicWebhookData data) {
    // The row always goes under tenant "t" with no creating key; going past the store lets values
    // it would never write reach the table.
    CreateDynamicWebhookRequest request{std::move(name), "t", std::move(data), std::nullopt};
    auto created = run_task(storage_->create_dynamic_webhook(std::move(request)));
    ASSERT_TRUE(created && created->has_value());
  }
  // The log line of a failed operation that names a pair.
  std::string failure_line(std::string_view operation, std::string_view tenant_id, std::string_view name) const {
    // Builds text such as "dynamic webhook get failed error=" plus the database's query-failure
    // text, then " tenant_id=t name=a", which is the exact line the store logs for that operation.
    return "dynamic webhook " + std::string(operation) +
           " failed error=" + database_->query_failed_text() +
           " tenant_id=" + std::string(tenant_id) + " name=" + std::string(name);
  }
};

TEST_P(DbDynamicWebhookStoreTest, WritesTheEntryAsItsRow) {
  // The store writes response_mode as the text "sync" or "async" and the unsigned timeout as a
  // signed column value, here the largest int64.
  ASSERT_TRUE(create("t", "sync-one", full_spec(), "key").has_value());
  ASSERT_TRUE(create("t", "async-one", spec_of("team")).has_value());
  auto sync_row = run_task(storage_->get_dynamic_webhook("t", "sync-one"));
  ASSERT_TRUE(sync_row && sync_row->has_value() && sync_row->value().has_value());
  DynamicWebhookData expected;
  expected.worker_list = {"fetch", "", "report"};
  expected.response_mode = "sync";
  expected.timeout_ms = 9223372036854775807LL;
  expected.dedupe_header = "X-Delivery-Id";
  expected.dedupe_ttl_secs = 604800;
  expected.description = "";
  EXPECT_EQ(sync_row->value()->data, expected);
  EXPECT_EQ(sync_row->value()->created_by_api_key_id, "key");

  auto async_row = run_task(storage_->get_dynamic_webhook("t", "async-one"));
  ASSERT_TRUE(async_row && async_row->has_value() && async_row->value().has_value());
  // spec_of("team") sets only the target, so every other column keeps its default and the mode is
  // written as "async".
  expected = DynamicWebhookData{};
  expected.target = "team";
  expected.response_mode = "async";
  EXPECT_EQ(async_row->value()->data, expected);
}

TEST_P(DbDynamicWebhookStoreTest, ReadsRowsLeniently) {
  // Only the exact lower-case text "sync" reads as sync; capitals, a leading space or empty text
  // read as async. A negative timeout reads as no timeout and a negative TTL as 86400 s, while a
  // TTL of 0 stays 0.
  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::int64_t> timeout_ms;
    std::int64_t ttl;
    WebhookResponseMode read_mode;
    std::optional<std::uint64_t> read_timeout;
    std::uint64_t read_ttl;
  };
  const std::vector<Case> cases = {
      {"sync", "sync", 5000, 60, WebhookResponseMode::sync, 5000, 60},
      {"sync-in-capitals", "SYNC", 5000, 60, WebhookResponseMode::async, 5000, 60},
      {"empty-mode", "", std::nullopt, 0, WebhookResponseMode::async, std::nullopt, 0},
      {"spaced-mode", " sync", 1, 1, WebhookResponseMode::async, 1, 1},
      {"negative-timeout", "sync", -1, 86400, WebhookResponseMode::sync, std::nullopt, 86400},
      {"negative-ttl", "async", 0, -5, WebhookResponseMode::async, 0, 86400},
  };
  for (const auto& c : cases) {
    DynamicWebhookData data;
    data.target = "w";
    data.response_mode = c.mode;
    data.timeout_ms = c.timeout_ms;
    data.dedupe_ttl_secs = c.ttl;
    plant_row(c.name, std::move(data));
  }
  // list and get must decode each planted row the same way.
  const auto listed = list("t");
  ASSERT_EQ(listed.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = get("t", c.name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->spec.response_mode, c.read_mode);
    EXPECT_EQ(entry->spec.timeout_ms, c.read_timeout);
    EXPECT_EQ(entry->spec.dedupe_ttl_secs, c.read_ttl);
    const auto in_list = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.name == c.name; });
    ASSERT_NE(in_list, listed.end());
    EXPECT_EQ(*in_list, *entry);
  }
}

TEST_P(DbDynamicWebhookStoreTest, AnswersNeutrallyWhenTheTableIsDropped) {
  // After the table is dropped, each operation gives its neutral answer (nothing, empty, false, or
  // a completed touch) and logs one error line under the store's target; the list line names no
  // pair.
  ASSERT_TRUE(create("t", "a", spec_of("w")).has_value());
  database_->execute_directly("DROP TABLE dynamic_webhooks");
  const std::vector<test_support::NeutralCase> cases = {
      {"create", [&] { return !create("t", "b", spec_of("w")); }, failure_line("create", "t", "b")},
      {"get", [&] { return !get("t", "a"); }, failure_line("get", "t", "a")},
      {"list", [&] { return list("t").empty(); },
       "dynamic webhook list failed error=" + database_->query_failed_text()},
      {"delete", [&] { return remove("t", "a") == false; }, failure_line("delete", "t", "a")},
      {"touch", [&] { return touch("t", "a", at("2030-01-01T00:00:00Z")); }, failure_line("touch last_fired", "t", "a")},
  };
  test_support::expect_neutral_answers(cases, logs_, "agent_runtime::dynamic_webhook_store");
}

INSTANTIATE_TEST_SUITE_P(Databases, DbDynamicWebhookStoreTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::webhook
