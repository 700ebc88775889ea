#pragma once

// The forms of a store as test parameters: in process memory, or in the database over one of the
// test backends (support/test_databases.hpp). A suite instantiated over several forms runs each
// case once per form; a database form whose backend is not available here is skipped by the
// suite's fixture.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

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
    if (line.level == spdlog::level::err) errors.push_back(line.text);
  }
  return errors;
}

}  // namespace agent_runtime::test_support
