#pragma once

// Assertions the contract suites share: a failure with exactly this code, message and details
// (one at a time or as a table of refusals), a statement failure of the backend, the keys of a
// listing, fixed instants for the times a case writes and the stored form of a time.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/storage.hpp"

namespace agent_storage::contract {

using Details = std::map<std::string, std::string>;

// Asserts that `result` failed with exactly this code, message and details, not retryable.
template <typename T>
void expect_error(const std::expected<T, StorageError>& result, StorageErrorCode code, std::string_view message,
                  const Details& details) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().details, details);
  EXPECT_FALSE(result.error().retryable);
}

// The outcome of `result` without its value, so that failures of operations with different
// results fit one table.
template <typename T>
std::expected<void, StorageError> without_value(std::expected<T, StorageError> result) {
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return {};
}

// One row of a table of refusals: what an operation returned, and the error it must be.
struct Refusal {
  std::string name;
  std::expected<void, StorageError> result;
  StorageErrorCode code;
  std::string message;
  Details details;
};

// Asserts every refusal of `refusals` with `expect_error`.
inline void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    expect_error(refusal.result, refusal.code, refusal.message, refusal.details);
  }
}

// Asserts that `result` failed as a statement failure of the backend: QueryFailed, no details,
// the driver's error as source, retryable exactly when `retryable`; the message names the
// backend, so it is not compared here.
template <typename T>
void expect_query_failed(const std::expected<T, StorageError>& result, bool retryable) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, StorageErrorCode::QueryFailed) << result.error().diagnostic();
  EXPECT_EQ(result.error().retryable, retryable) << result.error().diagnostic();
  EXPECT_TRUE(result.error().details.empty());
  EXPECT_TRUE(result.error().source.has_value());
}

// Asserts that `result` failed as a write the database refused for breaking an integrity
// constraint of the schema (a foreign key, NOT NULL, CHECK, a unique key the operation does not
// report as Conflict): a QueryFailed that is not retryable.
template <typename T>
void expect_constraint_failure(const std::expected<T, StorageError>& result) {
  expect_query_failed(result, false);
}

// Asserts that `result` failed as a statement failure of `driver` ("sqlite" or "postgres")
// that breaks no constraint: QueryFailed "{driver} query failed", retryable, no details, the
// driver's error as source with exactly the text `source`.
template <typename T>
void expect_driver_failure(const std::expected<T, StorageError>& result, std::string_view driver,
                           std::string_view source) {
  expect_query_failed(result, true);
  ASSERT_TRUE(!result.has_value() && result.error().source.has_value());
  EXPECT_EQ(result.error().message, std::string(driver) + " query failed");
  EXPECT_EQ(result.error().source->text(), source);
}

// The (tenant, name) keys of listed records, in listing order.
using TenantNames = std::vector<std::pair<std::string, std::string>>;
template <typename Record>
TenantNames tenant_names(const std::vector<Record>& records) {
  TenantNames keys;
  for (const auto& record : records) {
    keys.emplace_back(record.tenant_id, record.name);
  }
  return keys;
}

// The text the stores keep for `t`: UTC, a fraction only when it is not zero, "+00:00".
inline std::string stored_form(Timestamp t) {
  return agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

// The instant of an RFC 3339 text written in a test.
inline Timestamp instant(std::string_view text) {
  auto parsed = agent_proto::time::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Timestamp{});
}

}  // namespace agent_storage::contract
