/*
 * Wraps the SQLite C API in move-only RAII types: `Connection::open` opens a database handle,
 * `prepare` either lends a statement from the connection's cache or prepares a fresh one,
 * `Statement` binds values by position and reads columns by name with strict storage classes, and
 * its `Release` either returns a cached statement reset or finalises a fresh one. A cache entry's
 * `lent` flag is the state shared between the cache and the one `Statement` using it, so a lent
 * statement must be dropped before its connection, whose cache it writes to on release. The commit
 * hook installed by `defer_checkpoints` and `checkpoint` share the heap counter read by
 * `wal_pages`.
 */
#include "sqlite/connection.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "sqlite/gathering_vfs.hpp"

namespace agent_storage::sqlite {

namespace {

// Column errors carry code 0 and no database text; the caller supplies the message.
DriverError column_error(std::string message) {
  return DriverError{DriverError::Kind::column, "sqlite", 0, {}, {}, std::move(message)};
}

// The `default` branch also covers SQLITE_NULL, which mismatch messages name as NULL.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// Reads the state left by the most recent failing call on `db`, so it must be called before any
// other call on `db` overwrites it.
DriverError last_error(sqlite3* db) {
  return DriverError{DriverError::Kind::database, "sqlite", sqlite3_extended_errcode(db), {}, {},
                     sqlite3_errmsg(db)};
}

namespace {

// Built once per prepared statement. When two result columns share a name, `emplace` keeps the
// first index.
std::unordered_map<std::string, int> column_names(sqlite3_stmt* statement) {
  std::unordered_map<std::string, int> columns;
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) {
    columns.emplace(sqlite3_column_name(statement, i), i);
  }
  return columns;
}

}  // namespace

// Called by `unique_ptr` only for a non-null statement.
void Statement::Release::operator()(sqlite3_stmt* statement) const noexcept {
  if (cached == nullptr) {
    sqlite3_finalize(statement);
    return;
  }
  // The error of the last step is reported again by reset; it was handled when it happened.
  (void)sqlite3_reset(statement);
  (void)sqlite3_clear_bindings(statement);
  // Cleared last, after the reset and unbinding, so the next `prepare` of this text gets a clean
  // statement.
  cached->lent = false;
}

// An uncached statement owns its column map on the heap, so `columns_` stays valid when the
// `Statement` is moved.
Statement::Statement(sqlite3* db, sqlite3_stmt* statement)
    : db_(db),
      statement_(statement, Release{}),
      own_columns_(std::make_unique<Columns>(column_names(statement))),
      columns_(own_columns_.get()) {}

// Points into a `Cached` held by `unique_ptr` in the cache map, so the address survives a rehash
// of the map.
Statement::Statement(sqlite3* db, Cached& cached)
    : db_(db), statement_(cached.statement, Release{&cached}), columns_(&cached.columns) {
  cached.lent = true;
}

Statement::~Statement() = default;

std::expected<void, DriverError> Statement::bind(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite parameters are 1-based, so values[0] binds "?1". Extra values make SQLite return an
    // error; parameters left unbound read as NULL.
    const int index = static_cast<int>(i) + 1;
    const Value& value = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
      rc = sqlite3_bind_null(statement_.get(), index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement_.get(), index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement_.get(), index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so `values` may be destroyed before `step`.
      rc = sqlite3_bind_text64(statement_.get(), index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      // SQLite binds NULL for a blob without a data pointer, which an empty vector may have; an
      // empty byte string is bound as a blob of length zero instead.
      const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
      rc = bytes.empty() ? sqlite3_bind_zeroblob(statement_.get(), index, 0)
                         : sqlite3_bind_blob64(statement_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // Stops at the first failing value. Values already bound stay bound until the release clears
      // them.
      return std::unexpected(last_error(db_));
    }
  }
  return {};
}

std::expected<bool, DriverError> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(last_error(db_));
}

std::expected<int, DriverError> Statement::column_index(std::string_view column, bool allow_null) const {
  const auto found = columns_->find(std::string(column));
  if (found == columns_->end()) {
    return std::unexpected(column_error(fmt::format("no column found for name: {}", column)));
  }
  // The `optional_*` readers pass true here and then test for NULL themselves.
  if (!allow_null && sqlite3_column_type(statement_.get(), found->second) == SQLITE_NULL) {
    return std::unexpected(column_error(fmt::format("unexpected null for column {}", column)));
  }
  return found->second;
}

std::expected<std::string, DriverError> Statement::text(std::string_view column) const {
  auto index = column_index(column, false);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  // No conversion takes place: a column holding INTEGER 5, read as text, fails with "holds
  // INTEGER, TEXT was asked for".
  const int type = sqlite3_column_type(statement_.get(), *index);
  if (type != SQLITE_TEXT) {
    return std::unexpected(column_error(
        fmt::format("mismatched types; column {} holds {}, TEXT was asked for", column, storage_class_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), *index));
  // The length comes from `sqlite3_column_bytes`, called after the text as SQLite requires, so
  // embedded NUL bytes are kept.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), *index)));
}

std::expected<std::optional<std::string>, DriverError> Statement::optional_text(std::string_view column) const {
  auto index = column_index(column, true);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  if (sqlite3_column_type(statement_.get(), *index) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  // Repeats the lookup; the value is known not to be NULL here, so only a type mismatch can fail.
  auto value = text(column);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::int64_t, DriverError> Statement::int64(std::string_view column) const {
  auto index = column_index(column, false);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  const int type = sqlite3_column_type(statement_.get(), *index);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(column_error(
        fmt::format("mismatched types; column {} holds {}, INTEGER was asked for", column, storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), *index));
}

std::expected<std::optional<std::int64_t>, DriverError> Statement::optional_int64(std::string_view column) const {
  auto index = column_index(column, true);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  if (sqlite3_column_type(statement_.get(), *index) == SQLITE_NULL) {
    return std::optional<std::int64_t>();
  }
  auto value = int64(column);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::optional<std::int64_t>(*value);
}

std::expected<double, DriverError> Statement::real(std::string_view column) const {
  auto index = column_index(column, false);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  const int type = sqlite3_column_type(statement_.get(), *index);
  // Accepts INTEGER too: a cost stored as 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(column_error(
        fmt::format("mismatched types; column {} holds {}, REAL was asked for", column, storage_class_name(type))));
  }
  return sqlite3_column_double(statement_.get(), *index);
}

std::expected<std::optional<double>, DriverError> Statement::optional_real(std::string_view column) const {
  auto index = column_index(column, true);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  if (sqlite3_column_type(statement_.get(), *index) == SQLITE_NULL) {
    return std::optional<double>();
  }
  auto value = real(column);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::optional<double>(*value);
}

std::expected<std::vector<std::uint8_t>, DriverError> Statement::blob(std::string_view column) const {
  auto index = column_index(column, false);
  if (!index) {
    return std::unexpected(std::move(index).error());
  }
  const int type = sqlite3_column_type(statement_.get(), *index);
  // Accepts TEXT too, returning the text's bytes.
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
    return std::unexpected(column_error(
        fmt::format("mismatched types; column {} holds {}, BLOB was asked for", column, storage_class_name(type))));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), *index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), *index));
  // SQLite returns a null pointer for a zero-length blob, such as one bound through
  // `sqlite3_bind_zeroblob` with length 0; that reads as an empty vector.
  return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + size);
}

// Member order finalises the cache's statements before this close runs.
void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

// Finalises this cache's own statements first; dropping their `unique_ptr` entries alone would
// free them without finalising.
Connection::StatementCache& Connection::StatementCache::operator=(StatementCache&& other) noexcept {
  if (this != &other) {
    for (auto& [sql, cached] : entries) {
      sqlite3_finalize(cached->statement);
    }
    entries = std::move(other.entries);
  }
  return *this;
}

Connection::StatementCache::~StatementCache() {
  for (auto& [sql, cached] : entries) {
    sqlite3_finalize(cached->statement);
  }
}

Connection::~Connection() = default;

std::expected<Connection, DriverError> Connection::open(const OpenOptions& options) {
  // NOMUTEX drops SQLite's own locking, which relies on the connection being used by one thread at
  // a time. The URI flag lets "file:" names be parsed.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (options.read_only) {
    // A read-only open never creates the file, whatever `create` says.
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) {
      flags |= SQLITE_OPEN_CREATE;
    }
  }
  if (options.in_memory) {
    flags |= SQLITE_OPEN_MEMORY;
  }
  flags |= options.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
  // The filename goes through SQLite's URI form only for the options it carries; a plain path
  // is handed over as it is.
  std::string filename = options.filename;
  if (options.immutable) {
    // For example, "data.db" becomes "file:data.db?immutable=1".
    filename = "file:" + filename + "?immutable=1";
  }
  sqlite3* raw = nullptr;
  // Without a file layer named in the URL, the log's writes are gathered (see gathering_vfs.hpp).
  const char* vfs = options.vfs ? options.vfs->c_str() : gathering_vfs();
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, vfs);
  // Wrapped at once, so a handle that SQLite returns along with an error is closed too.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    // Uses the handle's message when there is one, else the generic text for the code; with a
    // handle, the code is replaced by the extended code.
    DriverError error{DriverError::Kind::connection, "sqlite", rc, {}, {},
                      raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    if (raw != nullptr) {
      error.code = sqlite3_extended_errcode(raw);
    }
    return std::unexpected(std::move(error));
  }
  // Turned on so that later failures report extended codes.
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

std::expected<void, DriverError> Connection::execute_script(std::string_view sql) {
  const std::string text(sql);
  // Runs the statements in order and stops at the first failure; statements that already ran stay
  // applied.
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db_.get()));
  }
  return {};
}

std::expected<Statement, DriverError> Connection::prepare(std::string_view sql) {
  const std::string text(sql);
  const auto found = cache_.entries.find(text);
  if (found != cache_.entries.end() && !found->second->lent) {
    return Statement(db_.get(), *found->second);
  }
  // A text already lent out (a statement used again while an earlier use is still open) or
  // beyond the cache's size gets a statement of its own.
  const bool keep = found == cache_.entries.end() && cache_.entries.size() < kStatementCacheSize;
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of `text` is prepared; any tail is ignored (use `execute_script` for
  // several statements).
  if (sqlite3_prepare_v3(db_.get(), text.data(), static_cast<int>(text.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                         &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db_.get()));
  }
  if (!keep) {
    return Statement(db_.get(), raw);
  }
  auto cached = std::make_unique<Statement::Cached>();
  cached->statement = raw;
  cached->columns = column_names(raw);
  auto& entry = *cache_.entries.emplace(text, std::move(cached)).first->second;
  return Statement(db_.get(), entry);
}

std::expected<std::int64_t, DriverError> Connection::execute(std::string_view sql, const std::vector<Value>& values) {
  auto statement = prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  if (auto bound = statement->bind(values); !bound) {
    return std::unexpected(std::move(bound).error());
  }
  // Steps until done and discards any rows produced.
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(std::move(row).error());
    }
    if (!*row) {
      break;
    }
  }
  // For example, an upsert reports 1.
  return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

std::expected<void, DriverError> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_.get(), milliseconds) != SQLITE_OK) {
    return std::unexpected(last_error(db_.get()));
  }
  // Stored only after success, so `begin_without_waiting` restores the time-out actually in
  // effect.
  busy_timeout_ms_ = milliseconds;
  return {};
}

std::expected<void, DriverError> Connection::begin_without_waiting() {
  // A time-out of zero removes the busy handler, so a taken lock fails the statement at once;
  // setting the time-out again puts the handler back. Neither call can fail on an open
  // connection.
  (void)sqlite3_busy_timeout(db_.get(), 0);
  // The change count returned by `execute` is dropped.
  auto begun = execute(kBeginStatement, {});
  (void)sqlite3_busy_timeout(db_.get(), busy_timeout_ms_);
  if (!begun) {
    return std::unexpected(std::move(begun).error());
  }
  return {};
}

bool Connection::ping() {
  auto statement = prepare("SELECT 1");
  // Any successful step counts, whether or not it yields a row.
  return statement && statement->step().has_value();
}

// SQLite leaves autocommit mode while a transaction is open.
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_.get()) == 0; }

void Connection::defer_checkpoints() {
  // A second call returns here, so the hook is installed once.
  if (wal_pages_) {
    return;
  }
  // A heap int used as the hook's context.
  wal_pages_ = std::make_unique<int>(0);
  // A commit hook of the log replaces SQLite's automatic checkpoint, which is one such hook.
  sqlite3_wal_hook(
      db_.get(),
      [](void* pages, sqlite3*, const char*, int length) {
        *static_cast<int*>(pages) = length;
        // The lambda captures nothing, so it converts to the C function pointer SQLite expects.
        return SQLITE_OK;
      },
      wal_pages_.get());
}

int Connection::wal_pages() const noexcept { return wal_pages_ ? *wal_pages_ : 0; }

std::expected<void, DriverError> Connection::checkpoint() {
  int length = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &length, &copied) != SQLITE_OK) {
    return std::unexpected(last_error(db_.get()));
  }
  if (wal_pages_) {
    *wal_pages_ = length > copied ? length - copied : 0;
  }
  return {};
}

}  // namespace agent_storage::sqlite
