#pragma once

// The choice of database engine from a database URL's scheme: "sqlite" gives SQLite;
// "postgres" and "postgresql" give PostgreSQL. Detection only parses the text; it opens
// nothing and touches no file or network.

#include <cstdint>
#include <expected>
#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_storage::backend {

class Backend {
 public:
  enum Value : std::uint8_t { Sqlite, Postgres };

  constexpr Backend(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

  // The backend of `url`, parsed as a URL (the scheme compared lower-cased; "sqlite::memory:"
  // and "sqlite:relative/path" are URLs without an authority). Errors: InvalidUrl "database URL
  // is not a valid URL" (detail "url" with any password hidden, the parser's error as source);
  // UnsupportedBackend "database backend not supported" (detail "scheme"). Pure; thread-safe.
  [[nodiscard]] static std::expected<Backend, error::StorageError> detect(std::string_view url);

 private:
  Value value_;
};

}  // namespace agent_storage::backend
