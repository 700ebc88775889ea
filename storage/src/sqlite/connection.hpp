#pragma once

// A thin RAII layer over the SQLite C API: one open database connection (closed when dropped)
// and its prepared statements (finalised when dropped). Values are bound by position, never
// spliced into SQL text; columns are read by name with strict storage classes, so reading an
// integer from a text column is an error rather than a silent conversion. Every failure is a
// `DriverError` with SQLite's extended result code. A connection is used by one thread at a
// time (the pool hands it out to one caller at a time). A connection keeps the statements it
// has prepared (up to `kStatementCacheSize` texts) and reuses them, reset, for the same SQL
// text, so a statement's text is parsed once per connection. A connection can leave the copying
// of its write-ahead log back into the database (the checkpoint) to its owner, who then runs it
// where a commit does not wait for it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/driver_error.hpp"
#include "sql/transaction.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace agent_storage::sqlite {

using sql::DriverError;

// What the URL-to-options parser makes of a "sqlite:" URL.
struct OpenOptions {
  std::string filename;  // ":memory:" for an in-memory database
  bool in_memory = false;
  bool read_only = false;
  bool create = true;  // create the file when it is missing
  bool shared_cache = false;
  bool immutable = false;
  std::optional<std::string> vfs;
};

// One bound value: NULL, a 64-bit integer, a double, a text or a blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Binds `values` to the "?" placeholders in order.
  [[nodiscard]] std::expected<void, DriverError> bind(const std::vector<Value>& values);
  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] std::expected<bool, DriverError> step();

  // Column reads of the current row, by name. Errors (kind column): an unknown name, NULL in a
  // required column, or another storage class than the one asked for (a double also reads an
  // integer column; a blob also reads a text column).
  [[nodiscard]] std::expected<std::string, DriverError> text(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, DriverError> optional_text(std::string_view column) const;
  [[nodiscard]] std::expected<std::int64_t, DriverError> int64(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, DriverError> optional_int64(std::string_view column) const;
  [[nodiscard]] std::expected<double, DriverError> real(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<double>, DriverError> optional_real(std::string_view column) const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> blob(std::string_view column) const;

 private:
  friend class Connection;
  using Columns = std::unordered_map<std::string, int>;

  // A prepared statement kept by its connection, with its column names, lent to one
  // `Statement` at a time.
  struct Cached {
    sqlite3_stmt* statement = nullptr;
    Columns columns;
    bool lent = false;
  };

  // Ends the statement's use: a cached statement is reset, its bindings cleared, and it goes
  // back to the cache; any other is finalised.
  struct Release {
    Cached* cached = nullptr;
    void operator()(sqlite3_stmt* statement) const noexcept;
  };

  Statement(sqlite3* db, sqlite3_stmt* statement);
  Statement(sqlite3* db, Cached& cached);

  [[nodiscard]] std::expected<int, DriverError> column_index(std::string_view column, bool allow_null) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Release> statement_;
  std::unique_ptr<Columns> own_columns_;  // for a statement that is not cached
  const Columns* columns_;
};

class Connection {
 public:
  // The statement that begins a transaction.
  static constexpr std::string_view kBeginStatement = "BEGIN IMMEDIATE";

  // Opens the database of `options` with extended result codes on, through the file layer the
  // options name or else the one that gathers a commit's log writes into one (gathering_vfs.hpp).
  // Errors (kind connection): the file cannot be opened or created.
  [[nodiscard]] static std::expected<Connection, DriverError> open(const OpenOptions& options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // The number of distinct statement texts a connection keeps prepared; further texts are
  // prepared for each use.
  static constexpr std::size_t kStatementCacheSize = 128;

  // Runs every statement of `sql`, which binds nothing. Not cached.
  [[nodiscard]] std::expected<void, DriverError> execute_script(std::string_view sql);
  // Prepares one statement, or reuses the cached one of the same text when it is not in use.
  [[nodiscard]] std::expected<Statement, DriverError> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows; yields the rows changed.
  [[nodiscard]] std::expected<std::int64_t, DriverError> execute(std::string_view sql, const std::vector<Value>& values);
  // Sets the busy time-out (how long a statement waits for another connection's lock).
  [[nodiscard]] std::expected<void, DriverError> set_busy_timeout(int milliseconds);
  // Begins a transaction (`kBeginStatement`) without waiting for another connection's write
  // lock: while another connection, of this process or another, holds it, fails at once with
  // SQLITE_BUSY (kind database) and begins nothing. The busy time-out of `set_busy_timeout`
  // holds again when this returns, for every later statement. Other errors: SQLite's.
  [[nodiscard]] std::expected<void, DriverError> begin_without_waiting();
  // True when the connection answers a trivial query.
  [[nodiscard]] bool ping();
  // True while a transaction is open (SQLite ends one by itself when a statement fails with an
  // I/O error, a full disk or an interrupt).
  [[nodiscard]] bool in_transaction() const noexcept;

  // From now on a commit no longer checkpoints by itself (SQLite's automatic checkpoint, which
  // copies the log back and syncs the file inside the commit that crosses its limit), and
  // `wal_pages` follows the length of the write-ahead log; the owner calls `checkpoint`. Calling
  // it again changes nothing. Has no effect on a database without a write-ahead log.
  void defer_checkpoints();
  // The pages of the write-ahead log after the last commit on this connection, less what
  // `checkpoint` has copied back since; 0 before `defer_checkpoints` or when the database has no
  // write-ahead log.
  [[nodiscard]] int wal_pages() const noexcept;
  // Copies the write-ahead log back into the database as far as the readers of the database
  // allow, without waiting for them or for another writer (a passive checkpoint); the next commit
  // then writes the log from its start again. Errors (kind database): SQLite's failure, e.g.
  // SQLITE_BUSY when another connection is checkpointing. Blocks for the copy and its syncs.
  [[nodiscard]] std::expected<void, DriverError> checkpoint();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  // The prepared statements kept for reuse; finalised when the connection closes.
  struct StatementCache {
    StatementCache() = default;
    StatementCache(StatementCache&&) noexcept = default;
    StatementCache& operator=(StatementCache&&) noexcept;
    ~StatementCache();
    std::unordered_map<std::string, std::unique_ptr<Statement::Cached>> entries;
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  // The busy time-out last set, in milliseconds (0: a statement never waits).
  int busy_timeout_ms_ = 0;

  // The log length the commit hook reports; on the heap, so the hook's pointer survives a move
  // of the connection. Declared before `db_`, so it outlives the database's hook.
  std::unique_ptr<int> wal_pages_;
  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after `db_`, so its statements are finalised before the database is closed.
  StatementCache cache_;
};

// The failure of the last call on `db` (kind database), with its extended code and text.
[[nodiscard]] DriverError last_error(sqlite3* db);

// A transaction on one connection: BEGIN IMMEDIATE when made (so a writer of another process
// waits at the start rather than failing half-way), ROLLBACK when dropped without `commit`.
using Transaction = sql::ScopedTransaction<Connection>;

}  // namespace agent_storage::sqlite
