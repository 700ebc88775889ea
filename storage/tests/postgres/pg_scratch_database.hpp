#pragma once

// A database of its own for one test on the test server, for what a schema cannot give: another
// collation, or settings of the database itself. Made from template0 with the given clauses and
// dropped, with every connection to it, when the object goes. Needs a role that may create
// databases (the test script's role may).

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/id/uuid_v4.hpp"
#include "postgres/connection.hpp"

namespace agent_storage::postgres {

class ScratchDatabase {
 public:
  // Creates "quelmo_scratch_" + 32 hex digits with `clauses` appended to CREATE DATABASE, on
  // the server of `base_url` (a URL whose path names a database). Fails the test when it cannot.
  ScratchDatabase(std::string base_url, std::string_view clauses) : base_url_(std::move(base_url)) {
    name_ = "quelmo_scratch_" + agent_proto::id::new_uuid_v4_hex().value_or("0");
    auto connection = Connection::open(base_url_);
    EXPECT_TRUE(connection.has_value());
    if (connection) {
      auto created = connection->execute_script("CREATE DATABASE " + name_ + " TEMPLATE template0 " +
                                                std::string(clauses));
      EXPECT_TRUE(created.has_value()) << created.error().message;
      created_ = created.has_value();
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ~ScratchDatabase() {
    if (!created_) {
      return;
    }
    auto connection = Connection::open(base_url_);
    EXPECT_TRUE(connection.has_value());
    if (connection) {
      auto dropped = connection->execute_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      EXPECT_TRUE(dropped.has_value()) << dropped.error().message;
    }
  }

  [[nodiscard]] bool created() const noexcept { return created_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // `base_url` with the database name replaced by this database's.
  [[nodiscard]] std::string url() const {
    const std::size_t authority = base_url_.find("://");
    const std::size_t path = base_url_.find('/', authority == std::string::npos ? 0 : authority + 3);
    const std::size_t query = base_url_.find('?');
    const std::string tail = query == std::string::npos ? "" : base_url_.substr(query);
    return base_url_.substr(0, path) + "/" + name_ + tail;
  }

 private:
  std::string base_url_;
  std::string name_;
  bool created_ = false;
};

}  // namespace agent_storage::postgres
