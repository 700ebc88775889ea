/*
 * Tests Backend::detect, which picks the backend from a database URL's scheme. The accepted cases
 * show that the scheme match ignores letter case, that both postgres and postgresql are taken, and
 * that nothing after the scheme matters. The refused cases fix the exact error code, message,
 * details, retry flag and source for each kind of failure.
 */
#include "agent_storage/backend.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::backend {
namespace {

using error::StorageErrorCode;

TEST(BackendTest, DetectsTheBackendOfTheScheme) {
  struct Case {
    std::string_view url;
    Backend::Value backend;
  };
  // Every sqlite form here (one slash, three slashes, the memory form, a relative path) must
  // resolve to Sqlite, so detection has to accept them all alike.
  const std::vector<Case> cases = {
      {"sqlite:/tmp/x.db", Backend::Sqlite},        {"sqlite:///tmp/x.db", Backend::Sqlite},
      {"sqlite::memory:", Backend::Sqlite},         {"sqlite:relative/path.db", Backend::Sqlite},
      {"SQLite:/tmp/x.db", Backend::Sqlite},        {"postgres://host/db", Backend::Postgres},
      {"postgresql://host/db", Backend::Postgres},  {"postgres://u:p@host:5432/db?sslmode=disable", Backend::Postgres},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto detected = Backend::detect(c.url);
    ASSERT_TRUE(detected.has_value()) << detected.error().diagnostic();
    EXPECT_EQ(*detected, c.backend);
  }
}

TEST(BackendTest, RefusesUnknownSchemesAndNonUrls) {
  struct Case {
    std::string_view name;
    std::string_view url;
    StorageErrorCode code;
    std::string_view message;
    std::map<std::string, std::string> details;
  };
  // A URL that parses but has an unknown scheme gives UnsupportedBackend with the scheme in its
  // details. Text that does not parse as a URL gives InvalidUrl with the URL in its details, and
  // any password in it is replaced by ***.
  const std::vector<Case> cases = {
      {"Mysql", "mysql://host/db", StorageErrorCode::UnsupportedBackend, "database backend not supported",
       {{"scheme", "mysql"}}},
      {"BarePath", "/tmp/x.db", StorageErrorCode::InvalidUrl, "database URL is not a valid URL", {{"url", "/tmp/x.db"}}},
      {"Empty", "", StorageErrorCode::InvalidUrl, "database URL is not a valid URL", {{"url", ""}}},
      {"PasswordHidden", "postgres://u:secret@ho st/db", StorageErrorCode::InvalidUrl, "database URL is not a valid URL",
       {{"url", "postgres://u:***@ho st/db"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto detected = Backend::detect(c.url);
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error().code, c.code);
    EXPECT_EQ(detected.error().message, c.message);
    EXPECT_EQ(detected.error().details, c.details);
    EXPECT_FALSE(detected.error().retryable);
    // Only InvalidUrl errors are expected to carry a source; an unsupported scheme is refused
    // without one.
    EXPECT_EQ(detected.error().source.has_value(), c.code == StorageErrorCode::InvalidUrl);
  }
}

}  // namespace
}  // namespace agent_storage::backend
