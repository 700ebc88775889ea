#pragma once

// Direct access to a store's database through the store's own driver, for the contract suites:
// each call opens a connection with `open`, runs its statement with the driver `Db`
// (`sqlite::Driver`, `postgres::Driver`) and closes the connection again. What the backends
// write differently, the trigger that refuses a write, comes from `refusal`.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contract/direct_database.hpp"
#include "sql/column_reads.hpp"
#include "sql/driver_error.hpp"

namespace agent_storage::sql {

template <typename Db>
class DriverDatabase final : public contract::DirectDatabase {
 public:
  using Open = std::function<std::expected<typename Db::Connection, DriverError>()>;
  // The script that makes the trigger `name` fire `when` under `condition` and raise "refused".
  using Refusal = std::function<std::string(std::string_view name, std::string_view when, std::string_view condition)>;

  DriverDatabase(Open open, Refusal refusal) : open_(std::move(open)), refusal_(std::move(refusal)) {}

  [[nodiscard]] std::string_view driver() const override { return Db::kName; }

  void execute(std::string_view sql, const std::vector<std::string>& values) override {
    auto connection = open_();
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    if (values.empty()) {
      auto done = connection->execute_script(std::string(sql));
      ASSERT_TRUE(done.has_value()) << done.error().message;
      return;
    }
    auto done = Db::execute(*connection, sql, bound(values));
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  [[nodiscard]] std::string text_of(std::string_view sql, const std::vector<std::string>& values) override {
    return one<std::string>(sql, values, [](const typename Db::Row& row) { return column_value(row.text("t")); })
        .value_or("<no row>");
  }

  [[nodiscard]] std::int64_t count(std::string_view sql, const std::vector<std::string>& values) override {
    return one<std::int64_t>(sql, values, [](const typename Db::Row& row) { return column_value(row.int64("n")); })
        .value_or(-1);
  }

  [[nodiscard]] std::vector<std::uint8_t> bytes_of(std::string_view sql,
                                                   const std::vector<std::string>& values) override {
    return one<std::vector<std::uint8_t>>(sql, values,
                                          [](const typename Db::Row& row) { return column_value(row.blob("b")); })
        .value_or(std::vector<std::uint8_t>{});
  }

  void refuse(std::string_view when, std::string_view condition) override {
    execute(refusal_("refuse_" + std::to_string(++refusals_), when, condition), {});
  }

 private:
  static std::vector<typename Db::Value> bound(const std::vector<std::string>& values) {
    return std::vector<typename Db::Value>(values.begin(), values.end());
  }

  // The value `decode` reads from the one row of `sql`; none, with a test failure, when the
  // statement fails or returns no row.
  template <typename T>
  std::optional<T> one(std::string_view sql, const std::vector<std::string>& values,
                       typename Db::template Decoder<T> decode) {
    auto connection = open_();
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    if (!connection) {
      return std::nullopt;
    }
    auto row = Db::template select_optional_row<T>(*connection, sql, bound(values), decode);
    EXPECT_TRUE(row.has_value()) << row.error().diagnostic();
    EXPECT_TRUE(row.has_value() && row->has_value()) << "no row: " << sql;
    if (!row || !*row) {
      return std::nullopt;
    }
    return std::move(**row);
  }

  Open open_;
  Refusal refusal_;
  int refusals_ = 0;
};

}  // namespace agent_storage::sql
