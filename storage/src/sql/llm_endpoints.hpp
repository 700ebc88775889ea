#pragma once

// Named model endpoints, the same in both backends: creating, listing (optionally by tag),
// reading by name or the sealed credential by id, renaming, removing, and sealing one new
// credential into every matching endpoint of an organisation. The credential is kept as the
// four sealed byte strings; nothing here opens an envelope, and the only plaintext held is the
// new credential of a rotation, for the length of that call. Tags and default parameters are
// kept as compact JSON texts. `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); each
// function runs on the calling thread with the connection it is given, and the contracts are
// those of `Storage`. A rotation runs several statements, which the caller runs in one
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent_crypto/envelope.hpp"
#include "agent_crypto/kek.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "sql/json_columns.hpp"
#include "sql/llm_endpoint_filters.hpp"
#include "sql/refusals.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM llm_endpoints ", to be continued by a condition or an order.
inline std::string select_llm_endpoints() {
  return "SELECT id, org_id, name, provider, model, nonce, ciphertext, wrapped_dek_nonce, wrapped_dek, tags, "
         "default_params, created_at, updated_at FROM llm_endpoints ";
}

// The four sealed byte strings of an endpoint's credential, unchanged.
template <typename Row>
[[nodiscard]] agent_crypto::envelope::Envelope read_envelope(RowReader<Row>& reader) {
  agent_crypto::envelope::Envelope envelope;
  envelope.nonce = reader.blob("nonce");
  envelope.ciphertext = reader.blob("ciphertext");
  envelope.wrapped_dek_nonce = reader.blob("wrapped_dek_nonce");
  envelope.wrapped_dek = reader.blob("wrapped_dek");
  return envelope;
}

template <typename Row>
[[nodiscard]] std::expected<agent_crypto::envelope::Envelope, error::StorageError> row_to_envelope(const Row& row) {
  RowReader reader(row);
  auto envelope = read_envelope(reader);
  return std::move(reader).finish(std::move(envelope));
}

template <typename Row>
[[nodiscard]] std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> row_to_llm_endpoint(const Row& row) {
  RowReader reader(row);
  llm_endpoints::LlmEndpointRecord endpoint;
  endpoint.id = reader.key("id");
  endpoint.org_id = reader.text("org_id");
  endpoint.name = reader.text("name");
  endpoint.provider = reader.text("provider");
  endpoint.model = reader.text("model");
  endpoint.envelope = read_envelope(reader);
  const std::string tags = reader.text("tags");
  const std::string default_params = reader.text("default_params");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  endpoint.tags = reader.converted(decode_text_list(tags));
  endpoint.default_params = reader.parse_json(default_params);
  endpoint.created_at = reader.parse_time(created_at);
  endpoint.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(endpoint));
}

// The JSON texts of an endpoint's tags and default parameters, as its columns hold them.
struct EndpointJsonColumns {
  std::string tags;
  std::string default_params;
};

// Errors: InvariantViolation "JSON encode/decode failed" when a text in either is not UTF-8.
[[nodiscard]] inline std::expected<EndpointJsonColumns, error::StorageError> encode_endpoint_json(
    const std::vector<std::string>& tags, const agent_proto::Json& default_params) {
  auto encoded_tags = encode_text_list(tags);
  if (!encoded_tags) {
    return std::unexpected(std::move(encoded_tags).error());
  }
  auto encoded_params = encode_json(default_params);
  if (!encoded_params) {
    return std::unexpected(std::move(encoded_params).error());
  }
  return EndpointJsonColumns{std::move(*encoded_tags), std::move(*encoded_params)};
}

// A write that takes a name another endpoint of the organisation holds is a Conflict naming it:
// a unique violation of the index on (organisation, name). Every other failure, an unknown
// organisation's foreign key included, is the driver's query failure.
template <typename Db>
[[nodiscard]] error::StorageError llm_endpoint_write_err(const DriverError& failure, const std::string& name) {
  if (failure.is_duplicate_of({"idx_llm_endpoints_org_name"})) {
    return refusals::llm_endpoint_name_taken(name);
  }
  return Db::query_err(failure);
}

template <typename Db>
std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> insert_llm_endpoint(
    typename Db::Connection& connection, const llm_endpoints::CreateLlmEndpointRequest& request) {
  auto json = encode_endpoint_json(request.tags, request.default_params);
  if (!json) {
    return std::unexpected(std::move(json).error());
  }
  auto id = Db::new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const auto now = agent_proto::time::now();
  const std::string stamp = format_ts(now);
  const auto& envelope = request.envelope;
  auto inserted = Db::execute(
      connection,
      "INSERT INTO llm_endpoints (id, org_id, name, provider, model, nonce, ciphertext, wrapped_dek_nonce, "
      "wrapped_dek, tags, default_params, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      {*id, request.org_id, request.name, request.provider, request.model, envelope.nonce, envelope.ciphertext,
       envelope.wrapped_dek_nonce, envelope.wrapped_dek, json->tags, json->default_params, stamp, stamp});
  if (!inserted) {
    return std::unexpected(llm_endpoint_write_err<Db>(inserted.error(), request.name));
  }
  return llm_endpoints::LlmEndpointRecord{std::move(*id),   request.org_id, request.name,           request.provider,
                                          request.model,    request.envelope, request.tags,
                                          request.default_params, now, now};
}

// The organisation's endpoints, oldest first; with `tag`, those carrying it. Every row is
// decoded before the filter, so a row that does not decode fails the listing whatever its tags.
template <typename Db>
std::expected<std::vector<llm_endpoints::LlmEndpointRecord>, error::StorageError> list_llm_endpoint_rows(
    typename Db::Connection& connection, const std::string& org_id, const std::optional<std::string>& tag) {
  auto records = Db::template select_rows<llm_endpoints::LlmEndpointRecord>(
      connection, select_llm_endpoints() + "WHERE org_id = $1 ORDER BY created_at ASC", {org_id},
      row_to_llm_endpoint<typename Db::Row>);
  if (!records || !tag) {
    return records;
  }
  std::erase_if(*records, [&](const llm_endpoints::LlmEndpointRecord& record) { return !has_tag(record, *tag); });
  return records;
}

template <typename Db>
std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> get_llm_endpoint_row(
    typename Db::Connection& connection, const std::string& org_id, const std::string& name) {
  auto found = Db::template select_optional_row<llm_endpoints::LlmEndpointRecord>(
      connection, select_llm_endpoints() + "WHERE org_id = $1 AND name = $2", {org_id, name},
      row_to_llm_endpoint<typename Db::Row>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  if (!*found) {
    return std::unexpected(refusals::llm_endpoint_not_found(org_id, name));
  }
  return std::move(**found);
}

template <typename Db>
std::expected<agent_crypto::envelope::Envelope, error::StorageError> get_llm_endpoint_envelope_row(
    typename Db::Connection& connection, const std::string& id) {
  auto found = Db::template select_optional_row<agent_crypto::envelope::Envelope>(
      connection, "SELECT nonce, ciphertext, wrapped_dek_nonce, wrapped_dek FROM llm_endpoints WHERE id = $1", {id},
      row_to_envelope<typename Db::Row>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  if (!*found) {
    return std::unexpected(refusals::llm_endpoint_id_not_found(id));
  }
  return std::move(**found);
}

// Renames, then reads the endpoint back by its new name.
template <typename Db>
std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> rename_llm_endpoint_row(
    typename Db::Connection& connection, const std::string& org_id, const std::string& from, const std::string& to) {
  auto updated = Db::execute(connection,
                             "UPDATE llm_endpoints SET name = $1, updated_at = $2 WHERE org_id = $3 AND name = $4",
                             {to, now_text(), org_id, from});
  if (!updated) {
    return std::unexpected(llm_endpoint_write_err<Db>(updated.error(), to));
  }
  if (*updated == 0) {
    return std::unexpected(refusals::llm_endpoint_not_found_for_rename(org_id, from));
  }
  return get_llm_endpoint_row<Db>(connection, org_id, to);
}

template <typename Db>
std::expected<void, error::StorageError> delete_llm_endpoint_row(typename Db::Connection& connection,
                                                                 const std::string& org_id, const std::string& name) {
  return Db::change_rows(connection, "DELETE FROM llm_endpoints WHERE org_id = $1 AND name = $2", {org_id, name},
                         refusals::llm_endpoint_not_found_for_remove(org_id, name));
}

// Seals `plaintext` anew into every matching endpoint, each with an envelope of its own. Run in
// one transaction, a failure of any seal or update leaves every endpoint with its earlier
// credential, so an organisation's endpoints never carry two different keys.
template <typename Db>
std::expected<std::vector<llm_endpoints::LlmEndpointRecord>, error::StorageError> reseal_llm_endpoint_rows(
    typename Db::Connection& connection, const llm_endpoints::RotateByFilterRequest& filter,
    const agent_crypto::kek::Kek& kek, std::span<const std::uint8_t> plaintext) {
  auto listed = list_llm_endpoint_rows<Db>(connection, filter.org_id, std::nullopt);
  if (!listed) {
    return std::unexpected(std::move(listed).error());
  }
  std::vector<llm_endpoints::LlmEndpointRecord> rotated;
  for (auto& record : *listed) {
    if (!matches_rotation(record, filter)) {
      continue;
    }
    auto sealed = agent_crypto::envelope::Envelope::seal(plaintext, kek);
    if (!sealed) {
      return std::unexpected(refusals::rotation_seal_failed(sealed.error().text()));
    }
    const auto now = agent_proto::time::now();
    auto updated = Db::run_statement(
        connection,
        "UPDATE llm_endpoints SET nonce = $1, ciphertext = $2, wrapped_dek_nonce = $3, wrapped_dek = $4, "
        "updated_at = $5 WHERE id = $6",
        {sealed->nonce, sealed->ciphertext, sealed->wrapped_dek_nonce, sealed->wrapped_dek, format_ts(now), record.id});
    if (!updated) {
      return std::unexpected(std::move(updated).error());
    }
    record.envelope = std::move(*sealed);
    record.updated_at = now;
    rotated.push_back(std::move(record));
  }
  return rotated;
}

}  // namespace agent_storage::sql
