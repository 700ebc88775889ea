#pragma once

// Shared pieces of the journal tests: a store wrapper that notes every journal write it passes
// on (and can refuse them all), and a fixture that gives each case a database of its own with
// one run row in it, over each test backend, capturing what is logged.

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
#include "agent_storage/storage.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

using agent_storage::StorageResult;
using agent_storage::dag_runs::AppendDagNodeEventRequest;
using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::DagRunRecord;
using agent_storage::dag_runs::DagRunStatus;

// Passes every operation to the real store, noting each status update ("status running") and
// each append ("append a dispatched") in order. When refusing, those two writes fail with
// QueryFailed "refused by the test" without reaching the store.
class NotingStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  NotingStorage(std::shared_ptr<agent_storage::Storage> inner, bool refuse_writes)
      : ForwardingStorage(std::move(inner)), refuse_writes_(refuse_writes) {}

  StorageResult<void> update_dag_run_status(std::string run_id, DagRunStatus status, std::optional<bool> was_resumed,
                                            agent_proto::time::Timestamp at) override {
    note("status " + std::string(status.text()));
    if (refuse_writes_) co_return std::unexpected(refusal());
    co_return co_await ForwardingStorage::update_dag_run_status(std::move(run_id), status, was_resumed, at);
  }

  StorageResult<DagNodeEventRecord> append_dag_node_event(AppendDagNodeEventRequest request) override {
    note("append " + request.node_name + " " + std::string(request.kind.text()));
    if (refuse_writes_) co_return std::unexpected(refusal());
    co_return co_await ForwardingStorage::append_dag_node_event(std::move(request));
  }

  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  static agent_storage::StorageError refusal() {
    return agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "refused by the test");
  }

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(text));
  }

  bool refuse_writes_;
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

inline std::string kind_name(const testing::TestParamInfo<DatabaseKind>& info) { return info.param.name; }
inline void PrintTo(const DatabaseKind& kind, std::ostream* out) { *out << kind.name; }

// A fresh database per case, skipped when its backend is not available here, holding the run
// row `kRunId` (status "accepted").
class JournalDatabaseTest : public testing::TestWithParam<DatabaseKind> {
 protected:
  static constexpr const char* kRunId = "run-1";

  void SetUp() override {
    if (auto reason = GetParam().unavailable()) GTEST_SKIP() << *reason;
    database_ = GetParam().make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
    create_run(kRunId);
  }

  void TearDown() override {
    storage_.reset();
    database_.reset();
  }

  void create_run(std::string run_id) {
    agent_storage::dag_runs::CreateDagRunRequest request{std::move(run_id), "default", R"({"workers":["a"]})",
                                                         std::nullopt};
    auto created = run_task(storage_->create_dag_run(std::move(request)));
    ASSERT_TRUE(created.has_value() && created->has_value());
  }

  std::vector<DagNodeEventRecord> rows(std::string run_id = kRunId) {
    auto listed = run_task(storage_->list_dag_node_events(std::move(run_id)));
    if (!listed || !listed->has_value()) {
      ADD_FAILURE() << "the node events cannot be listed";
      return {};
    }
    return **listed;
  }

  DagRunRecord run_row(std::string run_id = kRunId) {
    auto read = run_task(storage_->get_dag_run(std::move(run_id)));
    if (!read || !read->has_value() || !read->value()) {
      ADD_FAILURE() << "the run row cannot be read";
      return {};
    }
    return ***read;
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  agent_proto::test_support::LogCapture logs_;
};

}  // namespace agent_runtime::test_support
