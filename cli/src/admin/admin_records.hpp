#pragma once

// What the administrator commands print as JSON: the key a command has just issued
// (`CreatedApiKey`, the one place a key's plaintext is ever shown), and the stored organisation,
// endpoint and sealed-credential records, each an object with its members in declaration order
// and its times in RFC 3339 ending in "Z". These are written only: nothing reads them back.
// The key list is not a record: it is built as JSON values (members in ascending order, times
// ending in "+00:00").

#include <span>
#include <string>

#include "agent_crypto/envelope.hpp"
#include "agent_crypto/secret.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/timestamp_codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_storage/api_keys.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "agent_storage/orgs.hpp"

namespace agent_cli::admin {

// A key as `keys create` and `keys rotate` show it, once. Its JSON form is an object with "id",
// "name", "scope", "plaintext" and "key_prefix", in this order, all texts.
struct CreatedApiKey {
  // The stored key's id, name and scope word.
  std::string id;
  std::string name;
  std::string scope;
  // The whole generated key, wiped when the value is dropped.
  agent_crypto::secret::Secret plaintext;
  // Characters 8 to 19 of the key.
  std::string key_prefix;
};

// A secret text written in the clear: the one codec that shows a `Secret`, for the key a
// command issues. The value it writes is the caller's to wipe.
struct ShownSecretCodec {
  static agent_proto::Json to_json(const agent_crypto::secret::Secret& secret);
  static void write(const agent_crypto::secret::Secret& secret, agent_proto::json::TextWriter& writer);
};

// The indented JSON text of `key` followed by a line end, written into one allocation sized
// beforehand for the longest text the fields can give, so no copy of the key is left behind in a
// freed buffer. The text is the caller's to wipe.
[[nodiscard]] std::string created_key_json(const CreatedApiKey& key);

// The key list of `keys list` as a JSON array, one object per key in the given order with the
// members "created_at", "id", "key_prefix", "last_used_at" (null when never used), "name",
// "org_id", "revoked_at" (null when not revoked) and "scope" (the underscore word); times in
// RFC 3339 with "+00:00" and a fraction only when not zero. The hash is never part of it.
[[nodiscard]] agent_proto::Json key_list_json(std::span<const agent_storage::api_keys::ApiKeyRecord> keys);

// The indented JSON text of `value` (a record declared here, or a list of them), members in
// declaration order, with no line end.
template <class T>
[[nodiscard]] std::string indented_json(const T& value) {
  return agent_proto::encoding::to_text(value, agent_proto::json::Layout::indented);
}

}  // namespace agent_cli::admin

template <>
struct agent_proto::encoding::Codec<agent_cli::admin::CreatedApiKey>
    : agent_proto::encoding::RecordCodec<agent_cli::admin::CreatedApiKey, agent_proto::encoding::Access::write_only> {
};
extern template struct agent_proto::encoding::RecordCodec<agent_cli::admin::CreatedApiKey,
                                                         agent_proto::encoding::Access::write_only>;

// "id", "name", "is_default", "created_at".
template <>
struct agent_proto::encoding::Codec<agent_storage::orgs::OrgRecord>
    : agent_proto::encoding::RecordCodec<agent_storage::orgs::OrgRecord, agent_proto::encoding::Access::write_only> {};
extern template struct agent_proto::encoding::RecordCodec<agent_storage::orgs::OrgRecord,
                                                         agent_proto::encoding::Access::write_only>;

// "nonce", "ciphertext", "wrapped_dek_nonce", "wrapped_dek", each an array of byte values.
template <>
struct agent_proto::encoding::Codec<agent_crypto::envelope::Envelope>
    : agent_proto::encoding::RecordCodec<agent_crypto::envelope::Envelope,
                                         agent_proto::encoding::Access::write_only> {};
extern template struct agent_proto::encoding::RecordCodec<agent_crypto::envelope::Envelope,
                                                         agent_proto::encoding::Access::write_only>;

// "id", "org_id", "name", "provider", "model", "envelope", "tags", "default_params",
// "created_at", "updated_at".
template <>
struct agent_proto::encoding::Codec<agent_storage::llm_endpoints::LlmEndpointRecord>
    : agent_proto::encoding::RecordCodec<agent_storage::llm_endpoints::LlmEndpointRecord,
                                         agent_proto::encoding::Access::write_only> {};
extern template struct agent_proto::encoding::RecordCodec<agent_storage::llm_endpoints::LlmEndpointRecord,
                                                         agent_proto::encoding::Access::write_only>;
