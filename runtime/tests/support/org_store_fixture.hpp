#pragma once

// A fixture for the stores that file records per organisation, run once per store form: a fresh
// store of the form under test for every case, with two organisations to file under (in the
// database the default organisation and a second one named "second", which the database needs
// to exist; in memory the plain ids "org-a" and "org-b"). A database form whose backend is not
// available here is skipped. Everything the store logs is captured.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

// `Store` is what the cases call; `DbStore` is the database form, made from the storage alone.
template <class Store, class DbStore>
class OrgStoreFormTest : public testing::TestWithParam<StoreForm> {
 protected:
  // The store of the in-memory form. Suites without one instantiate database forms only.
  virtual std::shared_ptr<Store> in_memory_store() { return nullptr; }

  void SetUp() override {
    const StoreForm& form = GetParam();
    if (!form.database) {
      store_ = in_memory_store();
      ASSERT_NE(store_, nullptr);
      org_a_ = "org-a";
      org_b_ = "org-b";
      return;
    }
    if (auto reason = form.database->unavailable()) GTEST_SKIP() << *reason;
    database_ = form.database->make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
    store_ = std::make_shared<DbStore>(storage_);
    org_a_ = run_task(storage_->default_org_id())->value();
    org_b_ = run_task(storage_->create_org("second"))->value().id;
  }

  void TearDown() override {
    store_.reset();
    storage_.reset();
    database_.reset();
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::shared_ptr<Store> store_;
  std::string org_a_;
  std::string org_b_;
  agent_proto::test_support::LogCapture logs_;
};

}  // namespace agent_runtime::test_support
