#pragma once

// The forms of a store as test parameters: in process memory, or in the database over one of the
// test backends (support/test_databases.hpp). A suite instantiated over several forms runs each
// case once per form; a database form whose backend is not available here is skipped by the
// suite's fixture.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"
#include "support/log_capture.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

struct StoreForm {
  std::string name;  // CamelCase, part of the test names
  std::optional<DatabaseKind> database;  // none for the in-memory form
};

inline std::string form_name(const testing::TestParamInfo<StoreForm>& info) { return info.param.name; }
inline void PrintTo(const StoreForm& form, std::ostream* out) { *out << form.name; }

inline StoreForm in_memory_form() { return {"InMemory", std::nullopt}; }
inline StoreForm sqlite_form() { return {"Sqlite", sqlite_database()}; }
inline StoreForm postgres_form() { return {"Postgres", postgres_database()}; }

// The error lines among `lines`.
inline std::vector<std::string> error_lines(const std::vector<agent_proto::test_support::LogCapture::Line>& lines) {
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    if (line.level == agent_log::Level::error) errors.push_back(line.text);
  }
  return errors;
}

// One operation of a store whose database fails under it: `neutral` runs it and tells whether it
// gave the neutral answer; `line` is the one error line it must log.
struct NeutralCase {
  std::string name;
  std::function<bool()> neutral;
  std::string line;
};

// Runs each case in turn: each answers neutrally and logs exactly its line at error level, from
// the store's module `target`.
inline void expect_neutral_answers(const std::vector<NeutralCase>& cases, const agent_proto::test_support::LogCapture& logs,
                                   std::string_view target) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs.lines().size();
    EXPECT_TRUE(c.neutral());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().level, agent_log::Level::error);
    EXPECT_EQ(lines.back().target, target);
    EXPECT_EQ(lines.back().text, c.line);
  }
}

// The fixture of a suite run once per store form: before each case it opens a fresh database of
// a database form as the runtime opens it (`storage_`; the case is skipped when the backend is
// not available here), and nothing for the in-memory form. The suite makes its store of the form
// in its own SetUp, after this one. Everything logged meanwhile is captured in `logs_`.
class StoreFormFixture : public testing::TestWithParam<StoreForm> {
 protected:
  void SetUp() override {
    const StoreForm& form = GetParam();
    if (!form.database) return;
    if (auto reason = form.database->unavailable()) GTEST_SKIP() << *reason;
    database_ = form.database->make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
  }

  void TearDown() override {
    storage_.reset();
    database_.reset();
  }

  // Whether the case runs against a database; the fixture's store must then be made over `storage_`.
  bool in_database() const { return GetParam().database.has_value(); }
  // Whether the suite's SetUp may go on to make its store.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  agent_proto::test_support::LogCapture logs_;
};

}  // namespace agent_runtime::test_support
