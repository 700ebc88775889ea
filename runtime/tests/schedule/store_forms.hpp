#pragma once

// The forms of the schedule store as test parameters: in memory, and in the database over each
// test backend. The fixture makes a fresh store of the form for every case, skips a database
// form whose backend is not available here or does not build the schedule operations yet, and
// captures what the store logs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

// A short `ScheduleSpec`: the cron text and description tell them apart.
inline schedule::ScheduleSpec spec_of(std::string cron_expr, std::optional<std::string> description = std::nullopt) {
  schedule::ScheduleSpec spec;
  spec.cron_expr = std::move(cron_expr);
  spec.description = std::move(description);
  return spec;
}

// Asserts that two `ScheduleSpec`s hold the same values (the input compared exactly: 3 is not 3.0).
inline void expect_same_spec(const schedule::ScheduleSpec& actual, const schedule::ScheduleSpec& expected) {
  EXPECT_EQ(actual.cron_expr, expected.cron_expr);
  EXPECT_EQ(actual.tz, expected.tz);
  EXPECT_EQ(actual.target, expected.target);
  EXPECT_EQ(actual.worker_list, expected.worker_list);
  EXPECT_TRUE(agent_proto::json::exact_equal(actual.input, expected.input))
      << actual.input.dump() << " against " << expected.input.dump();
  EXPECT_EQ(actual.max_inflight, expected.max_inflight);
  EXPECT_EQ(actual.missed_fire_policy, expected.missed_fire_policy);
  EXPECT_EQ(actual.description, expected.description);
}

// "tenant/name" of each entry, in order.
inline std::vector<std::string> keys_of(const std::vector<schedule::ScheduleEntry>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.tenant_id + "/" + entry.name);
  return keys;
}

// Awaits the store's operations one at a time on the calling thread.
class StoreCalls {
 public:
  explicit StoreCalls(std::shared_ptr<schedule::ScheduleStore> store) : store_(std::move(store)) {}

  std::optional<schedule::ScheduleEntry> create(std::string tenant_id, std::string name, schedule::ScheduleSource source,
                                                schedule::ScheduleSpec spec,
                                                std::optional<std::string> owning_extension = std::nullopt,
                                                std::optional<std::string> created_by_api_key_id = std::nullopt) {
    return run_task(store_->create(std::move(tenant_id), std::move(name), source, std::move(spec),
                                   std::move(owning_extension), std::move(created_by_api_key_id)))
        .value_or(std::nullopt);
  }
  std::optional<schedule::ScheduleEntry> get(std::string tenant_id, std::string name) {
    return run_task(store_->get(std::move(tenant_id), std::move(name))).value_or(std::nullopt);
  }
  std::vector<schedule::ScheduleEntry> list(std::optional<std::string> tenant_id) {
    return run_task(store_->list(std::move(tenant_id))).value_or(std::vector<schedule::ScheduleEntry>{});
  }
  std::vector<schedule::ScheduleEntry> snapshot() {
    return run_task(store_->snapshot()).value_or(std::vector<schedule::ScheduleEntry>{});
  }
  std::optional<bool> remove(std::string tenant_id, std::string name) {
    return run_task(store_->remove(std::move(tenant_id), std::move(name)));
  }
  bool touch(std::string tenant_id, std::string name, agent_proto::time::Timestamp at) {
    return run_void_task(store_->touch_last_fired(std::move(tenant_id), std::move(name), at));
  }

  const std::shared_ptr<schedule::ScheduleStore>& store() const { return store_; }

 private:
  std::shared_ptr<schedule::ScheduleStore> store_;
};

// Makes a fresh store of the form under test before each case and drops it, with its database,
// after. Everything the store logs meanwhile is captured.
class StoreFormTest : public StoreFormFixture {
 protected:
  void SetUp() override {
    StoreFormFixture::SetUp();
    if (!ready()) return;
    if (in_database()) {
      calls_.emplace(std::make_shared<schedule::DbScheduleStore>(storage_));
    } else {
      calls_.emplace(std::make_shared<schedule::InMemoryScheduleStore>());
    }
  }

  void TearDown() override {
    calls_.reset();
    StoreFormFixture::TearDown();
  }

  StoreCalls& calls() { return *calls_; }

  std::optional<StoreCalls> calls_;
};

}  // namespace agent_runtime::test_support
