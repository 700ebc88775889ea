#pragma once

// The PostgreSQL server the tests may use: the database named by QUELMO_TEST_PG_URL, in which
// they create and drop throw-away schemas (and, where a test needs one, databases). The test
// script starts a private server and sets the variable; when it is unset, the PostgreSQL tests
// skip.

#include <cstdlib>
#include <optional>
#include <string>

namespace agent_storage::postgres {

// The test server's URL, or none when QUELMO_TEST_PG_URL is unset or empty.
inline std::optional<std::string> test_server_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    return std::nullopt;
  }
  return std::string(url);
}

// Why a PostgreSQL test skips.
inline constexpr const char* kNoTestServer = "QUELMO_TEST_PG_URL is not set";

}  // namespace agent_storage::postgres
