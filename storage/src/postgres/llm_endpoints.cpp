// Named model endpoints in PostgreSQL: creating, listing (optionally by tag), reading by name
// or the sealed credential by id, renaming, removing, and sealing one new credential into every
// matching endpoint of an organisation. The credential is kept as the four sealed byte strings
// (BYTEA); nothing here opens an envelope, and the only plaintext held is the new credential of
// a rotation, for the length of that call.

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_storage.hpp"
#include "postgres/rows.hpp"
#include "sql/json_columns.hpp"
#include "sql/llm_endpoint_filters.hpp"
#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"

namespace agent_storage::postgres {

namespace {

using agent_crypto::envelope::Envelope;
using llm_endpoints::CreateLlmEndpointRequest;
using llm_endpoints::LlmEndpointRecord;
using llm_endpoints::RotateByFilterRequest;

// Each reader appends its own WHERE clause, and perhaps an ORDER BY, so this text ends without
// one.
constexpr std::string_view kSelectLlmEndpoint =
    "SELECT id, org_id, name, provider, model, nonce, ciphertext, wrapped_dek_nonce, wrapped_dek, tags, "
    "default_params, created_at, updated_at FROM llm_endpoints";

// A write that takes a name another endpoint of the organisation holds is a Conflict naming
// it: the unique violation (SQLSTATE 23505) of the index on (organisation, name). Every other
// failure, an unknown organisation's foreign key included, is a query failure.
StorageError map_unique_insert_err(const DriverError& error, const std::string& name) {
  // Insert and rename both use this check, so renaming onto a taken name gives the same conflict,
  // naming the new name.
  if (error.is_duplicate_of({"idx_llm_endpoints_org_name"})) {
    return sql::refusals::llm_endpoint_name_taken(name);
  }
  return query_err(error);
}

std::expected<LlmEndpointRecord, StorageError> insert_llm_endpoint(Connection& connection,
                                                                   const CreateLlmEndpointRequest& request) {
  // The JSON columns are encoded first, so bad tags or parameters fail before an id is drawn or
  // anything is written.
  auto json = sql::encode_endpoint_json(request.tags, request.default_params);
  if (!json) {
    return std::unexpected(std::move(json).error());
  }
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  // One timestamp is used for both created_at and updated_at, so a new record always has the two
  // equal.
  const Timestamp now = agent_proto::time::now();
  const std::string stamp = sql::format_ts(now);
  const auto& envelope = request.envelope;
  auto inserted = connection.execute(
      "INSERT INTO llm_endpoints (id, org_id, name, provider, model, nonce, ciphertext, wrapped_dek_nonce, "
      "wrapped_dek, tags, default_params, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      {*id, request.org_id, request.name, request.provider, request.model, envelope.nonce, envelope.ciphertext,
       envelope.wrapped_dek_nonce, envelope.wrapped_dek, json->tags, json->default_params, stamp, stamp});
  if (!inserted) {
    return std::unexpected(map_unique_insert_err(inserted.error(), request.name));
  }
  // The record is built from the request and not read back, so it holds exactly what was bound.
  return LlmEndpointRecord{std::move(*id), request.org_id, request.name,           request.provider, request.model,
                           request.envelope, request.tags, request.default_params, now,              now};
}

// The organisation's endpoints, oldest first; with `tag`, those carrying it. Every row is
// decoded before the filter, so a row that does not decode fails the listing whatever its tags.
std::expected<std::vector<LlmEndpointRecord>, StorageError> select_llm_endpoints(
    Connection& connection, const std::string& org_id, const std::optional<std::string>& tag) {
  // Tag filtering happens afterwards in memory, so the SQL filters only by organisation and order.
  auto records = select_rows<LlmEndpointRecord>(
      connection, std::string(kSelectLlmEndpoint) + " WHERE org_id = $1 ORDER BY created_at ASC", {org_id},
      sql::row_to_llm_endpoint<Row>);
  // An error, or a listing with no tag to filter by, is returned as it stands.
  if (!records || !tag) {
    return records;
  }
  // erase_if keeps the oldest-first order of the endpoints that remain.
  std::erase_if(*records, [&](const LlmEndpointRecord& record) { return !sql::has_tag(record, *tag); });
  return records;
}

std::expected<LlmEndpointRecord, StorageError> select_llm_endpoint(Connection& connection, const std::string& org_id,
                                                                   const std::string& name) {
  auto found = select_optional_row<LlmEndpointRecord>(
      connection, std::string(kSelectLlmEndpoint) + " WHERE org_id = $1 AND name = $2", {org_id, name},
      sql::row_to_llm_endpoint<Row>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  // An absent row becomes a not-found refusal, so callers never receive an empty optional.
  if (!*found) {
    return std::unexpected(sql::refusals::llm_endpoint_not_found(org_id, name));
  }
  return std::move(**found);
}

std::expected<Envelope, StorageError> select_llm_endpoint_envelope(Connection& connection, const std::string& id) {
  // Only the four sealed columns are read, selected by id alone with no organisation condition.
  auto found = select_optional_row<Envelope>(
      connection, "SELECT nonce, ciphertext, wrapped_dek_nonce, wrapped_dek FROM llm_endpoints WHERE id = $1", {id},
      sql::row_to_envelope<Row>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  if (!*found) {
    return std::unexpected(sql::refusals::llm_endpoint_id_not_found(id));
  }
  return std::move(**found);
}

std::expected<LlmEndpointRecord, StorageError> rename_llm_endpoint_row(Connection& connection,
                                                                       const std::string& org_id,
                                                                       const std::string& from, const std::string& to) {
  // A taken name makes the UPDATE itself fail, and map_unique_insert_err turns that into a
  // conflict.
  auto updated = connection.execute(
      "UPDATE llm_endpoints SET name = $1, updated_at = $2 WHERE org_id = $3 AND name = $4",
      {to, now_text(), org_id, from});
  if (!updated) {
    return std::unexpected(map_unique_insert_err(updated.error(), to));
  }
  // No error but zero changed rows means no endpoint of the organisation is named `from`.
  if (*updated == 0) {
    return std::unexpected(sql::refusals::llm_endpoint_not_found_for_rename(org_id, from));
  }
  // The endpoint is read back under its new name, so the returned record carries the stored
  // updated_at.
  return select_llm_endpoint(connection, org_id, to);
}

std::expected<void, StorageError> delete_llm_endpoint(Connection& connection, const std::string& org_id,
                                                      const std::string& name) {
  // change_rows receives the refusal to report as its not_found argument; that refusal is built
  // before the statement runs.
  return change_rows(connection, "DELETE FROM llm_endpoints WHERE org_id = $1 AND name = $2", {org_id, name},
                     sql::refusals::llm_endpoint_not_found_for_remove(org_id, name));
}

// Seals `plaintext` anew into every matching endpoint inside one transaction: a failure of any
// seal or update rolls every endpoint back to its earlier credential, so an operator never
// holds an organisation whose endpoints carry two different keys.
std::expected<std::vector<LlmEndpointRecord>, StorageError> reseal_llm_endpoints(
    Connection& connection, const RotateByFilterRequest& filter, const agent_crypto::kek::Kek& kek,
    std::span<const std::uint8_t> plaintext) {
  // The body captures everything by reference; in_transaction calls it while connection, filter,
  // kek and plaintext are all still alive.
  std::function<std::expected<std::vector<LlmEndpointRecord>, StorageError>()> body =
      [&]() -> std::expected<std::vector<LlmEndpointRecord>, StorageError> {
    // Every endpoint of the organisation is listed without a tag, and matches_rotation picks the
    // targets.
    auto listed = select_llm_endpoints(connection, filter.org_id, std::nullopt);
    if (!listed) {
      return std::unexpected(std::move(listed).error());
    }
    std::vector<LlmEndpointRecord> rotated;
    for (auto& record : *listed) {
      if (!sql::matches_rotation(record, filter)) {
        continue;
      }
      // Each endpoint is sealed separately, so endpoints sharing one credential still get
      // envelopes of their own.
      auto sealed = Envelope::seal(plaintext, kek);
      if (!sealed) {
        // Returning an error here leaves the transaction to undo the endpoints already resealed.
        return std::unexpected(sql::refusals::rotation_seal_failed(sealed.error().text()));
      }
      const Timestamp now = agent_proto::time::now();
      auto updated = run_statement(
          connection,
          "UPDATE llm_endpoints SET nonce = $1, ciphertext = $2, wrapped_dek_nonce = $3, wrapped_dek = $4, "
          "updated_at = $5 WHERE id = $6",
          {sealed->nonce, sealed->ciphertext, sealed->wrapped_dek_nonce, sealed->wrapped_dek, sql::format_ts(now),
           record.id});
      if (!updated) {
        return std::unexpected(std::move(updated).error());
      }
      // The in-memory record changes only after its UPDATE succeeded, so the records returned
      // match the stored ones.
      record.envelope = std::move(*sealed);
      record.updated_at = now;
      rotated.push_back(std::move(record));
    }
    return rotated;
  };
  return in_transaction(connection, body);
}

}  // namespace

// Each public method moves its arguments into a lambda over a Connection and co_awaits run with
// it; the lambda owns copies of its arguments, so the caller's values need not outlive the call.
StorageResult<LlmEndpointRecord> PgStorage::create_llm_endpoint(CreateLlmEndpointRequest request) {
  std::function<std::expected<LlmEndpointRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_llm_endpoint(connection, request); };
  co_return co_await run<LlmEndpointRecord>(std::move(body));
}

StorageResult<std::vector<LlmEndpointRecord>> PgStorage::list_llm_endpoints(std::string org_id,
                                                                            std::optional<std::string> tag) {
  std::function<std::expected<std::vector<LlmEndpointRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), tag = std::move(tag)](Connection& connection) {
        return select_llm_endpoints(connection, org_id, tag);
      };
  co_return co_await run<std::vector<LlmEndpointRecord>>(std::move(body));
}

StorageResult<LlmEndpointRecord> PgStorage::get_llm_endpoint(std::string org_id, std::string name) {
  std::function<std::expected<LlmEndpointRecord, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), name = std::move(name)](Connection& connection) {
        return select_llm_endpoint(connection, org_id, name);
      };
  co_return co_await run<LlmEndpointRecord>(std::move(body));
}

StorageResult<Envelope> PgStorage::get_llm_endpoint_envelope(std::string id) {
  std::function<std::expected<Envelope, StorageError>(Connection&)> body =
      [id = std::move(id)](Connection& connection) { return select_llm_endpoint_envelope(connection, id); };
  co_return co_await run<Envelope>(std::move(body));
}

StorageResult<LlmEndpointRecord> PgStorage::rename_llm_endpoint(std::string org_id, std::string from, std::string to) {
  std::function<std::expected<LlmEndpointRecord, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), from = std::move(from), to = std::move(to)](Connection& connection) {
        return rename_llm_endpoint_row(connection, org_id, from, to);
      };
  co_return co_await run<LlmEndpointRecord>(std::move(body));
}

StorageResult<void> PgStorage::remove_llm_endpoint(std::string org_id, std::string name) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), name = std::move(name)](Connection& connection) {
        return delete_llm_endpoint(connection, org_id, name);
      };
  co_return co_await run<void>(std::move(body));
}

// The span is captured by value, which copies only the view and not the bytes it covers.
StorageResult<std::vector<LlmEndpointRecord>> PgStorage::rotate_llm_endpoints_by_filter(
    RotateByFilterRequest request, const agent_crypto::kek::Kek& kek, std::span<const std::uint8_t> plaintext) {
  // `kek` and `plaintext` are borrowed: the caller keeps both alive until this task completes.
  std::function<std::expected<std::vector<LlmEndpointRecord>, StorageError>(Connection&)> body =
      [request = std::move(request), &kek, plaintext](Connection& connection) {
        return reseal_llm_endpoints(connection, request, kek, plaintext);
      };
  co_return co_await run<std::vector<LlmEndpointRecord>>(std::move(body));
}

}  // namespace agent_storage::postgres
