#pragma once

// A transaction on one connection of either driver: begun when made, rolled back when dropped
// without `commit`. `Conn` names its opening statement (`Conn::kBeginStatement`) and runs
// statements that bind nothing with `execute_script`. A failed rollback is left to the driver
// and the pool: SQLite rolls back when the connection closes, and a PostgreSQL connection still
// inside a transaction fails the pool's test and is closed. Used by one thread at a time.

#include <expected>

#include "sql/driver_error.hpp"

namespace agent_storage::sql {

template <typename Conn>
class ScopedTransaction {
 public:
  // Begins a transaction on `connection`, which must outlive it. Errors: the driver's.
  [[nodiscard]] static std::expected<ScopedTransaction, DriverError> begin(Conn& connection) {
    if (auto begun = connection.execute_script(Conn::kBeginStatement); !begun) {
      return std::unexpected(std::move(begun).error());
    }
    return ScopedTransaction(connection);
  }

  ScopedTransaction(ScopedTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  ScopedTransaction& operator=(ScopedTransaction&&) = delete;

  ~ScopedTransaction() {
    if (connection_ != nullptr) {
      (void)connection_->execute_script("ROLLBACK");
    }
  }

  // Commits. Errors: the driver's; the transaction then still rolls back when dropped.
  [[nodiscard]] std::expected<void, DriverError> commit() {
    auto committed = connection_->execute_script("COMMIT");
    if (committed) {
      connection_ = nullptr;
    }
    return committed;
  }

 private:
  explicit ScopedTransaction(Conn& connection) : connection_(&connection) {}
  Conn* connection_;
};

}  // namespace agent_storage::sql
