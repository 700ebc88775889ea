#pragma once

// Budget ledgers, the same in both backends: the cumulative row of an organisation and its
// per-worker and per-workflow rows. A charge adds to the stored counters inside the database,
// one upsert per ledger, and reads each row back; the caller runs it, and a reset, in one
// transaction, so concurrent charges all count (each waits on the organisation's cumulative
// row, always written first) and a failed charge, an overflow of a counter included, changes
// no row. A missing row reads as zeros. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_storage/budgets.hpp"
#include "sql/row_reader.hpp"
#include "sql/single_row.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// The five counters of a ledger row.
template <typename Row>
[[nodiscard]] budgets::BudgetUsage read_usage(RowReader<Row>& reader) {
  budgets::BudgetUsage usage;
  usage.tokens_in = reader.int64("tokens_in");
  usage.tokens_out = reader.int64("tokens_out");
  usage.cache_read_tokens = reader.int64("cache_read_tokens");
  usage.cache_write_tokens = reader.int64("cache_write_tokens");
  usage.cost_usd = reader.real("cost_usd");
  return usage;
}

template <typename Row>
[[nodiscard]] std::expected<budgets::BudgetUsage, error::StorageError> row_to_usage(const Row& row) {
  RowReader reader(row);
  auto usage = read_usage(reader);
  return std::move(reader).finish(usage);
}

// A listed row of either scoped ledger; `scope_column` names the worker or workflow column.
template <typename Row>
[[nodiscard]] std::expected<budgets::DagBudgetRow, error::StorageError> row_to_scoped_budget(
    const Row& row, std::string_view scope_column) {
  RowReader reader(row);
  budgets::DagBudgetRow ledger;
  ledger.org_id = reader.key("org_id");
  ledger.scope_name = reader.key(scope_column);
  const std::string updated_at = reader.text("updated_at");
  ledger.usage = read_usage(reader);
  ledger.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(ledger));
}

// The statements of one ledger. The upserts add in the database: a row seen for the first time
// holds exactly the charged amount; an existing row grows by it, and `updated_at` becomes the
// charge's time.
struct BudgetLedger {
  std::string_view upsert;
  std::string_view select_one;
  std::string_view select_all;  // empty for the cumulative ledger, which is not listed
  std::string_view scope_column;  // the listed rows' scope name
};

inline constexpr BudgetLedger kCumulativeLedger{
    "INSERT INTO budgets (org_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(org_id) DO UPDATE SET "
    "tokens_in = budgets.tokens_in + excluded.tokens_in, tokens_out = budgets.tokens_out + excluded.tokens_out, "
    "cache_read_tokens = budgets.cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = budgets.cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = budgets.cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM budgets WHERE org_id = $1",
    "", ""};

inline constexpr BudgetLedger kWorkerLedger{
    "INSERT INTO worker_budgets (org_id, worker_name, tokens_in, tokens_out, cache_read_tokens, "
    "cache_write_tokens, cost_usd, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
    "ON CONFLICT(org_id, worker_name) DO UPDATE SET "
    "tokens_in = worker_budgets.tokens_in + excluded.tokens_in, "
    "tokens_out = worker_budgets.tokens_out + excluded.tokens_out, "
    "cache_read_tokens = worker_budgets.cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = worker_budgets.cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = worker_budgets.cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM worker_budgets "
    "WHERE org_id = $1 AND worker_name = $2",
    "SELECT org_id, worker_name, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd, "
    "updated_at FROM worker_budgets WHERE org_id = $1 ORDER BY worker_name ASC",
    "worker_name"};

inline constexpr BudgetLedger kDagLedger{
    "INSERT INTO dag_budgets (org_id, dag_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, "
    "cost_usd, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(org_id, dag_id) DO UPDATE SET "
    "tokens_in = dag_budgets.tokens_in + excluded.tokens_in, "
    "tokens_out = dag_budgets.tokens_out + excluded.tokens_out, "
    "cache_read_tokens = dag_budgets.cache_read_tokens + excluded.cache_read_tokens, "
    "cache_write_tokens = dag_budgets.cache_write_tokens + excluded.cache_write_tokens, "
    "cost_usd = dag_budgets.cost_usd + excluded.cost_usd, updated_at = excluded.updated_at",
    "SELECT tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd FROM dag_budgets "
    "WHERE org_id = $1 AND dag_id = $2",
    "SELECT org_id, dag_id, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, cost_usd, updated_at "
    "FROM dag_budgets WHERE org_id = $1 ORDER BY dag_id ASC",
    "dag_id"};

// Adds `usage` to the row of `keys` (the organisation, then the scope name if any) in `ledger`
// and returns the row after the addition.
template <typename Db>
std::expected<budgets::BudgetUsage, error::StorageError> add_usage(typename Db::Connection& connection,
                                                                   const BudgetLedger& ledger,
                                                                   const std::vector<typename Db::Value>& keys,
                                                                   const budgets::BudgetUsage& usage,
                                                                   const std::string& now) {
  std::vector<typename Db::Value> values = keys;
  values.insert(values.end(), {usage.tokens_in, usage.tokens_out, usage.cache_read_tokens, usage.cache_write_tokens,
                               usage.cost_usd, now});
  if (auto added = Db::run_statement(connection, ledger.upsert, values); !added) {
    return std::unexpected(std::move(added).error());
  }
  return select_one_row<Db, budgets::BudgetUsage>(connection, ledger.select_one, keys,
                                                  row_to_usage<typename Db::Row>);
}

// Charges the cumulative ledger, then the worker's and the workflow's when named, all stamped
// with one reading of the clock.
template <typename Db>
std::expected<budgets::BudgetChargeTotals, error::StorageError> charge_budget_rows(
    typename Db::Connection& connection, const std::string& org_id, const budgets::BudgetScopeRow& scope,
    const budgets::BudgetUsage& usage) {
  const std::string now = now_text();
  budgets::BudgetChargeTotals totals;
  auto cumulative = add_usage<Db>(connection, kCumulativeLedger, {org_id}, usage, now);
  if (!cumulative) {
    return std::unexpected(std::move(cumulative).error());
  }
  totals.cumulative = *cumulative;
  if (scope.worker_name) {
    auto worker = add_usage<Db>(connection, kWorkerLedger, {org_id, *scope.worker_name}, usage, now);
    if (!worker) {
      return std::unexpected(std::move(worker).error());
    }
    totals.worker = *worker;
  }
  if (scope.dag_id) {
    auto dag = add_usage<Db>(connection, kDagLedger, {org_id, *scope.dag_id}, usage, now);
    if (!dag) {
      return std::unexpected(std::move(dag).error());
    }
    totals.dag = *dag;
  }
  return totals;
}

// The counters of the row of `keys` in `ledger`, zeros when there is none.
template <typename Db>
std::expected<budgets::BudgetUsage, error::StorageError> load_usage_row(typename Db::Connection& connection,
                                                                        const BudgetLedger& ledger,
                                                                        const std::vector<typename Db::Value>& keys) {
  auto usage = Db::template select_optional_row<budgets::BudgetUsage>(connection, ledger.select_one, keys,
                                                                      row_to_usage<typename Db::Row>);
  if (!usage) {
    return std::unexpected(std::move(usage).error());
  }
  return usage->value_or(budgets::BudgetUsage{});
}

template <typename Db>
std::expected<budgets::BudgetUsage, error::StorageError> load_cumulative_budget_row(
    typename Db::Connection& connection, const std::string& org_id) {
  return load_usage_row<Db>(connection, kCumulativeLedger, {org_id});
}

template <typename Db>
std::expected<budgets::BudgetUsage, error::StorageError> load_worker_budget_row(typename Db::Connection& connection,
                                                                                const std::string& org_id,
                                                                                const std::string& worker_name) {
  return load_usage_row<Db>(connection, kWorkerLedger, {org_id, worker_name});
}

template <typename Db>
std::expected<budgets::BudgetUsage, error::StorageError> load_dag_budget_row(typename Db::Connection& connection,
                                                                             const std::string& org_id,
                                                                             const std::string& dag_id) {
  return load_usage_row<Db>(connection, kDagLedger, {org_id, dag_id});
}

// The organisation's rows of a scoped ledger, by scope name.
template <typename Db>
std::expected<std::vector<budgets::DagBudgetRow>, error::StorageError> list_scoped_budget_rows(
    typename Db::Connection& connection, const BudgetLedger& ledger, const std::string& org_id) {
  typename Db::template Decoder<budgets::DagBudgetRow> decode = [&ledger](const typename Db::Row& row) {
    return row_to_scoped_budget(row, ledger.scope_column);
  };
  return Db::template select_rows<budgets::DagBudgetRow>(connection, ledger.select_all, {org_id}, decode);
}

template <typename Db>
std::expected<std::vector<budgets::DagBudgetRow>, error::StorageError> list_worker_budget_rows(
    typename Db::Connection& connection, const std::string& org_id) {
  return list_scoped_budget_rows<Db>(connection, kWorkerLedger, org_id);
}

template <typename Db>
std::expected<std::vector<budgets::DagBudgetRow>, error::StorageError> list_dag_budget_rows(
    typename Db::Connection& connection, const std::string& org_id) {
  return list_scoped_budget_rows<Db>(connection, kDagLedger, org_id);
}

// Removes the organisation's rows of every ledger.
template <typename Db>
std::expected<void, error::StorageError> reset_budget_rows(typename Db::Connection& connection,
                                                           const std::string& org_id) {
  for (const std::string_view statement :
       {"DELETE FROM budgets WHERE org_id = $1", "DELETE FROM worker_budgets WHERE org_id = $1",
        "DELETE FROM dag_budgets WHERE org_id = $1"}) {
    if (auto deleted = Db::run_statement(connection, statement, {org_id}); !deleted) {
      return deleted;
    }
  }
  return {};
}

}  // namespace agent_storage::sql
