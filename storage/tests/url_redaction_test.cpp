/*
 * Table-driven tests for two redaction helpers that each return a copy with secrets replaced by
 * "***". redact_database_url masks the user-info password and any "password" query value, in any
 * letter case, and keeps every other character. redact_database_url_secrets takes the password
 * values found in a URL and masks each place they occur in free text, such as a driver error
 * message. Each row runs under its own trace label, so one failing row does not hide the others.
 */
#include "agent_storage/url_redaction.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage {
namespace {

TEST(UrlRedactionTest, HidesPasswordsAndKeepsTheRest) {
  // One row: a label for the failure trace, the input URL and the exact string expected back.
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view shown;
  };
  // The password runs to the "@" that ends the authority, so "quelmo:p@ss@db" becomes
  // "quelmo:***@db". A user with no password, an empty password, or a URL without "//" comes back
  // unchanged.
  const std::vector<Case> cases = {
      {"UserInfo", "postgres://quelmo:s3cret@db:5432/app", "postgres://quelmo:***@db:5432/app"},
      {"AtSignInPassword", "postgres://quelmo:p@ss@db/app", "postgres://quelmo:***@db/app"},
      {"QueryParameter", "postgres://db/app?user=q&password=s3cret&sslmode=require",
       "postgres://db/app?user=q&password=***&sslmode=require"},
      {"QueryParameterAnyCase", "postgresql://db/app?PassWord=x", "postgresql://db/app?PassWord=***"},
      {"Both", "postgres://u:a@h/d?password=b", "postgres://u:***@h/d?password=***"},
      {"UserWithoutPassword", "postgres://quelmo@db/app", "postgres://quelmo@db/app"},
      {"EmptyPassword", "postgres://quelmo:@db/app", "postgres://quelmo:@db/app"},
      {"NoAuthority", "sqlite:/tmp/x.db", "sqlite:/tmp/x.db"},
      {"Memory", "sqlite::memory:", "sqlite::memory:"},
      {"OptionsKept", "postgres://db/app?options=-c%20search_path%3Dtmp_1", "postgres://db/app?options=-c%20search_path%3Dtmp_1"},
      {"Fragment", "postgres://u:p@h/d#frag", "postgres://u:***@h/d#frag"},
      {"NotAUrl", "/tmp/x.db", "/tmp/x.db"},
      // The user-info runs to its "@" whatever it holds before that, as the PostgreSQL client
      // library reads it: a "?" or "#" there starts neither the query nor the fragment.
      {"QuestionMarkInPassword", "postgres://quelmo:pa?ss@db/app", "postgres://quelmo:***@db/app"},
      {"HashInPassword", "postgres://quelmo:p#ss@db/app?password=x", "postgres://quelmo:***@db/app?password=***"},
      {"ParameterLookalikeInPassword", "postgres://u:a?password=b@h/db", "postgres://u:***@h/db"},
      {"AtSignInQuery", "postgres://db/app?application_name=a@b", "postgres://db/app?application_name=a@b"},
      {"AtSignInFragment", "postgres://u:p@h/d#x:y@z", "postgres://u:***@h/d#x:y@z"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the loop report every failing row, each tagged with its
    // label.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_database_url(c.url), c.shown);
  }
}

TEST(UrlRedactionTest, HidesTheUrlsPasswordsInADriverMessage) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view url;
    std::string_view shown;
  };
  // Secrets are matched as raw text, not percent-decoded: "se%zzcret" is masked verbatim. An empty
  // "password=" gives nothing to mask.
  const std::vector<Case> cases = {
      {"QuotedUserInfoPassword", "invalid percent-encoded token: \"se%zzcret\"", "postgres://u:se%zzcret@h/db",
       "invalid percent-encoded token: \"***\""},
      {"QuotedParameterPassword", "invalid percent-encoded token: \"se%zzcret\"",
       "postgres://u@h/db?password=se%zzcret", "invalid percent-encoded token: \"***\""},
      {"WholeUrlQuoted", "in URI: \"postgresql://u:secret@[::1/db?password=other\"",
       "postgresql://u:secret@[::1/db?password=other", "in URI: \"postgresql://u:***@[::1/db?password=***\""},
      {"EveryOccurrence", "secret and secret", "postgres://u:secret@h/db", "*** and ***"},
      {"NothingToHide", "connection refused", "postgres://u@h/db?password=", "connection refused"},
      {"OtherTextKept", "could not connect to server h", "postgres://u:pw@h/db", "could not connect to server h"},
      {"QuestionMarkInPassword", "password authentication failed: pa?ss", "postgres://u:pa?ss@h/db",
       "password authentication failed: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_database_url_secrets(c.text, c.url), c.shown);
  }
}

}  // namespace
}  // namespace agent_storage
