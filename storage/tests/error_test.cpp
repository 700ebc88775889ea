/*
 * Checks the fixed shape of StorageError. Each code's numeric value equals its position and
 * matches its code_name. A new error has no details, no source and is not retryable. with_detail
 * and with_source return updated errors, and a repeated key or a second source replaces the
 * earlier one. Details are a key-ordered map that diagnostic() shows but text() and operator<<
 * leave out. query_failed, json_failed and timestamp_failed build fixed combinations of code,
 * message and retryable. A source's text runs through its chain of causes.
 */
#include "agent_storage/error.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::error {
namespace {

TEST(StorageErrorTest, CodesHaveTheirNamesInOrder) {
  const std::vector<std::pair<StorageErrorCode, std::string_view>> cases = {
      {StorageErrorCode::InvalidUrl, "InvalidUrl"},
      {StorageErrorCode::UnsupportedBackend, "UnsupportedBackend"},
      {StorageErrorCode::ConnectFailed, "ConnectFailed"},
      {StorageErrorCode::MigrationFailed, "MigrationFailed"},
      {StorageErrorCode::QueryFailed, "QueryFailed"},
      {StorageErrorCode::NotFound, "NotFound"},
      {StorageErrorCode::Conflict, "Conflict"},
      {StorageErrorCode::InvariantViolation, "InvariantViolation"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    // Comparing each code's cast value with its index means that reordering the enum fails this
    // test.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(code_name(cases[i].first), cases[i].second);
  }
}

TEST(StorageErrorTest, NewErrorHasNoDetailsNoSourceAndIsNotRetryable) {
  const StorageError error(StorageErrorCode::NotFound, "org not found for rename");
  EXPECT_TRUE(error.details.empty());
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.source.has_value());
}

TEST(StorageErrorTest, DetailGivenTwiceKeepsTheSecondValue) {
  auto error = StorageError(StorageErrorCode::NotFound, "x").with_detail("id", "first").with_detail("id", "second");
  ASSERT_EQ(error.details.size(), 1U);
  EXPECT_EQ(error.details.at("id"), "second");
}

TEST(StorageErrorTest, DetailsAreListedInKeyOrder) {
  auto error = StorageError(StorageErrorCode::NotFound, "x").with_detail("url", "u").with_detail("id", "i");
  ASSERT_EQ(error.details.size(), 2U);
  // "id" comes first even though it was added second, because the details map is ordered by key.
  EXPECT_EQ(error.details.begin()->first, "id");
  // diagnostic() always shows every field: details as an empty or filled map, retryable as true or
  // false, and source as None or Some(text).
  EXPECT_EQ(error.diagnostic(),
            "StorageError { code: NotFound, message: \"x\", details: {\"id\": \"i\", \"url\": \"u\"}, "
            "retryable: false, source: None }");
}

TEST(StorageErrorTest, SecondSourceReplacesTheFirst) {
  auto error = StorageError(StorageErrorCode::QueryFailed, "x")
                   .with_source(ErrorSource{"sqlite", "first", nullptr})
                   .with_source(ErrorSource{"sqlite", "second", nullptr});
  ASSERT_TRUE(error.source.has_value());
  EXPECT_EQ(error.source->text(), "sqlite: second");
}

TEST(StorageErrorTest, TextFormIsCodeColonMessageWithoutDetails) {
  auto error = StorageError(StorageErrorCode::NotFound, "org not found for rename").with_detail("id", "o1");
  // The "id" detail set above is left out of the text form.
  EXPECT_EQ(error.text(), "NotFound: org not found for rename");
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), "NotFound: org not found for rename");
}

TEST(StorageErrorTest, RecurringErrorsHaveFixedForms) {
  struct Case {
    std::string_view name;
    StorageError error;
    StorageErrorCode code;
    std::string_view message;
    bool retryable;
    std::string_view source;
  };
  // query_failed builds its message as "<driver> query failed" and marks the error retryable.
  // json_failed maps to InvariantViolation and is not retryable. Neither adds details.
  const std::vector<Case> cases = {
      {"SqliteQuery", StorageError::query_failed("sqlite", ErrorSource{"sqlite", "no such table: orgs", nullptr}),
       StorageErrorCode::QueryFailed, "sqlite query failed", true, "sqlite: no such table: orgs"},
      {"PostgresQuery", StorageError::query_failed("postgres", ErrorSource{"postgres", "boom", nullptr}),
       StorageErrorCode::QueryFailed, "postgres query failed", true, "postgres: boom"},
      {"Json", StorageError::json_failed(ErrorSource{"json", "expected array", nullptr}),
       StorageErrorCode::InvariantViolation, "JSON encode/decode failed", false, "json: expected array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.retryable, c.retryable);
    EXPECT_TRUE(c.error.details.empty());
    ASSERT_TRUE(c.error.source.has_value());
    EXPECT_EQ(c.error.source->text(), c.source);
  }
}

TEST(StorageErrorTest, TimestampFailureNamesTheStoredText) {
  auto error = StorageError::timestamp_failed("yesterday", "input contains invalid characters");
  EXPECT_EQ(error.code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(error.message, "timestamp column is not RFC3339");
  // Only the stored text is kept, under the "value" detail; the parser's reason appears nowhere in
  // the details.
  EXPECT_EQ(error.details, (std::map<std::string, std::string>{{"value", "yesterday"}}));
  EXPECT_FALSE(error.retryable);
}

TEST(StorageErrorTest, SourceTextFollowsItsCauses) {
  ErrorSource source{"migrator", "while executing migration 3: syntax error",
                     std::make_shared<const ErrorSource>(ErrorSource{"sqlite", "syntax error", nullptr})};
  // After the outer "origin: message", each cause's own text is joined on with ": ".
  EXPECT_EQ(source.text(), "migrator: while executing migration 3: syntax error: sqlite: syntax error");
  auto error = StorageError(StorageErrorCode::MigrationFailed, "quelmo-sql migrator failed").with_source(source);
  EXPECT_EQ(error.diagnostic(),
            "StorageError { code: MigrationFailed, message: \"quelmo-sql migrator failed\", details: {}, "
            "retryable: false, source: Some(\"migrator: while executing migration 3: syntax error: sqlite: syntax "
            "error\") }");
}

}  // namespace
}  // namespace agent_storage::error
