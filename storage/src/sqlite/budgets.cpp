// Budget ledgers in SQLite: the cumulative row of an organisation and its per-worker and
// per-workflow rows. A charge adds to the stored counters inside the database, one upsert per
// ledger, and reads each row back, as one write of the write queue: its savepoint makes the
// charge atomic, so concurrent charges all count and a failed charge changes no row. A missing
// row reads as zeros.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sql/record_rows.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using budgets::BudgetChargeTotals;
using budgets::BudgetScopeRow;
using budgets::BudgetUsage;
using budgets::DagBudgetRow;

// The statements of one ledger. The three upserts add in the database: a row seen for the first
// time holds exactly the charged amount; an existing row grows by it, and `updated_at` becomes the
// charge's time.
struct BudgetLedger {
  // Binds the key columns first, then the five counters and the time; `add_usage` builds its
  // values in that same order.
  std::string_view upsert;
  std::string_view select_one;
  std::string_view select_all;  // empty for the cumulative ledger, which is not listed
  // Passed to the row decoder in `select_scoped_rows`, so one decoder serves both the worker
  // listing and the workflow listing.
  std::string_view scope_column;  // the listed rows' scope name
};

// Keyed by org_id alone, so its upsert and select each take one key. No method in this code lists
// it, which is why its listing statement is empty.
constexpr BudgetLedger kCumulativeLedger{
    "INSERT INTO budgets (org_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(org_id) DO UPDATE SET "
    "tokens_in = tokens_in + excluded.tokens_in, tokens_out = tokens_out + excluded.tokens_out, "
    "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM budgets WHERE org_id = ?",
    "",
    ""};

// Keyed by organisation and worker name; its listing is ordered by name ascending, so repeated
// listings of unchanged rows come back in the same order.
constexpr BudgetLedger kWorkerLedger{
    "INSERT INTO worker_budgets (org_id, worker_name, tokens_in, tokens_out, cache_read_tokens, "
    "cache_write_tokens, cost_usd, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(org_id, worker_name) DO UPDATE SET "
    "tokens_in = tokens_in + excluded.tokens_in, tokens_out = tokens_out + excluded.tokens_out, "
    "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM worker_budgets "
    "WHERE org_id = ? AND worker_name = ?",
    "SELECT org_id, worker_name, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, "
    "cost_usd, updated_at FROM worker_budgets WHERE org_id = ? ORDER BY worker_name ASC",
    "worker_name"};

// Keyed by organisation and workflow id, with the same ascending listing order as the worker
// ledger.
constexpr BudgetLedger kDagLedger{
    "INSERT INTO dag_budgets (org_id, dag_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, "
    "cost_usd, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(org_id, dag_id) DO UPDATE SET "
    "tokens_in = tokens_in + excluded.tokens_in, tokens_out = tokens_out + excluded.tokens_out, "
    "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM dag_budgets "
    "WHERE org_id = ? AND dag_id = ?",
    "SELECT org_id, dag_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, "
    "cost_usd, updated_at FROM dag_budgets WHERE org_id = ? ORDER BY dag_id ASC",
    "dag_id"};

// Adds `usage` to the row of `keys` (the organisation, then the scope name if any) in `ledger`
// and returns the row after the addition.
std::expected<BudgetUsage, StorageError> add_usage(Connection& connection, const BudgetLedger& ledger,
                                                   std::vector<Value> keys, const BudgetUsage& usage,
                                                   const std::string& now) {
  // A copy, because `keys` are bound again to the read-back select. A worker charge with keys
  // {org, "w1"} gives eight values for the eight placeholders.
  std::vector<Value> values = keys;
  values.insert(values.end(), {usage.tokens_in, usage.tokens_out, usage.cache_read_tokens, usage.cache_write_tokens,
                               usage.cost_usd, now});
  // If the upsert fails, its error is returned before any read, so no row is read after a failed
  // addition.
  auto added = connection.execute(ledger.upsert, values);
  if (!added) {
    return std::unexpected(query_err(added.error()));
  }
  // Reads the row through the same connection that just wrote it, so it sees the sum. For example,
  // stored tokens_in 100 and a charge of 40 give 140 here.
  return select_one_row<BudgetUsage>(connection, ledger.select_one, keys, sql::row_to_usage<Statement>);
}

std::expected<BudgetChargeTotals, StorageError> charge_ledgers(Connection& connection, const std::string& org_id,
                                                       const BudgetScopeRow& scope, const BudgetUsage& usage) {
  // Taken once, so every row a single charge touches carries the same updated_at.
  const std::string now = now_text();
  BudgetChargeTotals totals;
  // The cumulative ledger is charged on every call; the worker and workflow ledgers only when the
  // scope names them, in that order. Any error returns at once and skips the ledgers after it.
  auto cumulative = add_usage(connection, kCumulativeLedger, {org_id}, usage, now);
  if (!cumulative) {
    return std::unexpected(std::move(cumulative).error());
  }
  totals.cumulative = *cumulative;
  // Without a worker name, `totals.worker` keeps its default value.
  if (scope.worker_name) {
    auto worker = add_usage(connection, kWorkerLedger, {org_id, *scope.worker_name}, usage, now);
    if (!worker) {
      return std::unexpected(std::move(worker).error());
    }
    totals.worker = *worker;
  }
  if (scope.dag_id) {
    auto dag = add_usage(connection, kDagLedger, {org_id, *scope.dag_id}, usage, now);
    if (!dag) {
      return std::unexpected(std::move(dag).error());
    }
    totals.dag = *dag;
  }
  return totals;
}

std::expected<BudgetUsage, StorageError> select_usage_or_zero(Connection& connection, const BudgetLedger& ledger,
                                                              const std::vector<Value>& keys) {
  // A query error passes through unchanged; only a missing row becomes `BudgetUsage{}`.
  auto usage = select_optional_row<BudgetUsage>(connection, ledger.select_one, keys, sql::row_to_usage<Statement>);
  if (!usage) {
    return std::unexpected(std::move(usage).error());
  }
  return usage->value_or(BudgetUsage{});
}

std::expected<std::vector<DagBudgetRow>, StorageError> select_scoped_rows(Connection& connection,
                                                                          const BudgetLedger& ledger,
                                                                          const std::string& org_id) {
  // Captures the ledger by reference. The lambda is used only during the `select_rows` call, while
  // the caller's ledger is still alive. Worker rows are also decoded into `DagBudgetRow`.
  std::function<std::expected<DagBudgetRow, StorageError>(const Statement&)> decode = [&ledger](const Statement& row) {
    return sql::row_to_scoped_budget(row, ledger.scope_column);
  };
  // The organisation is bound to the single placeholder of the listing statement.
  return select_rows<DagBudgetRow>(connection, ledger.select_all, {org_id}, decode);
}

std::expected<void, StorageError> delete_ledgers(Connection& connection, const std::string& org_id) {
  // Clears all three ledgers of the organisation. Deleting rows that do not exist is not an error.
  // The first failing delete stops the rest. Afterwards every load reads zeros.
  for (const std::string_view statement : {"DELETE FROM budgets WHERE org_id = ?",
                                           "DELETE FROM worker_budgets WHERE org_id = ?",
                                           "DELETE FROM dag_budgets WHERE org_id = ?"}) {
    auto deleted = connection.execute(statement, {org_id});
    if (!deleted) {
      return std::unexpected(query_err(deleted.error()));
    }
  }
  return {};
}

}  // namespace

StorageResult<BudgetChargeTotals> SqliteStorage::charge_budget(std::string org_id, BudgetScopeRow scope,
                                                               BudgetUsage usage) {
  // The arguments are moved into the lambda, so the body carries its own copies wherever `write`
  // runs it.
  std::function<std::expected<BudgetChargeTotals, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), scope = std::move(scope), usage](Connection& connection) {
        return charge_ledgers(connection, org_id, scope, usage);
      };
  // Charging and resetting go through `write`; loads and listings below go through `run`.
  co_return co_await write<BudgetChargeTotals>(std::move(body));
}

StorageResult<BudgetUsage> SqliteStorage::load_cumulative_budget(std::string org_id) {
  std::function<std::expected<BudgetUsage, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) {
        return select_usage_or_zero(connection, kCumulativeLedger, {org_id});
      };
  // Reads the cumulative row, or zeros when the organisation has never been charged.
  co_return co_await run<BudgetUsage>(std::move(body));
}

StorageResult<BudgetUsage> SqliteStorage::load_worker_budget(std::string org_id, std::string worker_name) {
  std::function<std::expected<BudgetUsage, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), worker_name = std::move(worker_name)](Connection& connection) {
        return select_usage_or_zero(connection, kWorkerLedger, {org_id, worker_name});
      };
  co_return co_await run<BudgetUsage>(std::move(body));
}

StorageResult<BudgetUsage> SqliteStorage::load_dag_budget(std::string org_id, std::string dag_id) {
  std::function<std::expected<BudgetUsage, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), dag_id = std::move(dag_id)](Connection& connection) {
        return select_usage_or_zero(connection, kDagLedger, {org_id, dag_id});
      };
  co_return co_await run<BudgetUsage>(std::move(body));
}

// The scope name of each row comes from the worker_name column.
StorageResult<std::vector<DagBudgetRow>> SqliteStorage::list_worker_budgets(std::string org_id) {
  std::function<std::expected<std::vector<DagBudgetRow>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) {
        return select_scoped_rows(connection, kWorkerLedger, org_id);
      };
  co_return co_await run<std::vector<DagBudgetRow>>(std::move(body));
}

StorageResult<std::vector<DagBudgetRow>> SqliteStorage::list_dag_budgets(std::string org_id) {
  std::function<std::expected<std::vector<DagBudgetRow>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_scoped_rows(connection, kDagLedger, org_id); };
  co_return co_await run<std::vector<DagBudgetRow>>(std::move(body));
}

// Goes through `write` like a charge, so a reset and a charge are both writes of the write queue.
StorageResult<void> SqliteStorage::reset_budgets(std::string org_id) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return delete_ledgers(connection, org_id); };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
