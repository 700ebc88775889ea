#pragma once

// Permission rules, the same in both backends: one row of `permission_rules` per (organisation,
// extension) holding the three declared lists as compact JSON arrays of strings in their given
// order. The upsert stamps one reading of the clock as both times of a new rule and as the new
// `updated_at` of an existing one, then reads the rule back. `Db` is a driver
// (`sqlite::Driver`, `postgres::Driver`); each function runs on the calling thread with the
// connection it is given, and the contracts are those of `Storage`.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_storage/permissions.hpp"
#include "sql/json_columns.hpp"
#include "sql/refusals.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM permission_rules ", to be continued by a condition or an order.
inline std::string select_permission_rules() {
  return "SELECT org_id, extension_id, fs_paths, network, env_vars, created_at, updated_at FROM permission_rules ";
}

template <typename Row>
[[nodiscard]] std::expected<permissions::PermissionRuleRecord, error::StorageError> row_to_permission_rule(
    const Row& row) {
  RowReader reader(row);
  permissions::PermissionRuleRecord rule;
  rule.org_id = reader.key("org_id");
  rule.extension_id = reader.key("extension_id");
  const std::string fs_paths = reader.text("fs_paths");
  const std::string network = reader.text("network");
  const std::string env_vars = reader.text("env_vars");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  rule.data.fs_paths = reader.converted(decode_text_list(fs_paths));
  rule.data.network = reader.converted(decode_text_list(network));
  rule.data.env_vars = reader.converted(decode_text_list(env_vars));
  rule.created_at = reader.parse_time(created_at);
  rule.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(rule));
}

// The JSON texts of a rule's three lists, as its columns hold them.
struct PermissionJsonColumns {
  std::string fs_paths;
  std::string network;
  std::string env_vars;
};

// Errors: InvariantViolation "JSON encode/decode failed" when a text of a list is not UTF-8.
[[nodiscard]] inline std::expected<PermissionJsonColumns, error::StorageError> encode_permission_lists(
    const permissions::PermissionRuleData& data) {
  PermissionJsonColumns columns;
  for (auto [list, column] : {std::pair{&data.fs_paths, &columns.fs_paths}, std::pair{&data.network, &columns.network},
                              std::pair{&data.env_vars, &columns.env_vars}}) {
    auto encoded = encode_text_list(*list);
    if (!encoded) {
      return std::unexpected(std::move(encoded).error());
    }
    *column = std::move(*encoded);
  }
  return columns;
}

template <typename Db>
std::expected<std::optional<permissions::PermissionRuleRecord>, error::StorageError> get_permission_rule_row(
    typename Db::Connection& connection, const std::string& org_id, const std::string& extension_id) {
  return Db::template select_optional_row<permissions::PermissionRuleRecord>(
      connection, select_permission_rules() + "WHERE org_id = $1 AND extension_id = $2", {org_id, extension_id},
      row_to_permission_rule<typename Db::Row>);
}

template <typename Db>
std::expected<permissions::PermissionRuleRecord, error::StorageError> upsert_permission_rule_row(
    typename Db::Connection& connection, const permissions::UpsertPermissionRuleRequest& request) {
  auto lists = encode_permission_lists(request.data);
  if (!lists) {
    return std::unexpected(std::move(lists).error());
  }
  const std::string now = now_text();
  auto written = Db::run_statement(
      connection,
      "INSERT INTO permission_rules (org_id, extension_id, fs_paths, network, env_vars, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(org_id, extension_id) DO UPDATE SET "
      "fs_paths = excluded.fs_paths, network = excluded.network, env_vars = excluded.env_vars, "
      "updated_at = excluded.updated_at",
      {request.org_id, request.extension_id, lists->fs_paths, lists->network, lists->env_vars, now, now});
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  auto stored = get_permission_rule_row<Db>(connection, request.org_id, request.extension_id);
  if (!stored) {
    return std::unexpected(std::move(stored).error());
  }
  if (!*stored) {
    return std::unexpected(refusals::permission_row_missing(request.org_id, request.extension_id));
  }
  return std::move(**stored);
}

// By extension id.
template <typename Db>
std::expected<std::vector<permissions::PermissionRuleRecord>, error::StorageError> list_permission_rule_rows(
    typename Db::Connection& connection, const std::string& org_id) {
  return Db::template select_rows<permissions::PermissionRuleRecord>(
      connection, select_permission_rules() + "WHERE org_id = $1 ORDER BY extension_id ASC", {org_id},
      row_to_permission_rule<typename Db::Row>);
}

template <typename Db>
std::expected<void, error::StorageError> delete_permission_rule_row(typename Db::Connection& connection,
                                                                    const std::string& org_id,
                                                                    const std::string& extension_id) {
  return Db::change_rows(connection, "DELETE FROM permission_rules WHERE org_id = $1 AND extension_id = $2",
                         {org_id, extension_id}, refusals::permission_rule_not_found_for_delete(org_id, extension_id));
}

}  // namespace agent_storage::sql
