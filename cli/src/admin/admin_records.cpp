/*
 * Declares the write-only field lists of the administrator's JSON records and instantiates each
 * record codec here, matching the extern template declarations in the header, so every other file
 * links to this one copy. The issued key's plaintext goes through ShownSecretCodec; its text is
 * built in a buffer reserved in advance. The key list is not a record: it is assembled member by
 * member as Json values, with its own time format.
 */
#include "admin/admin_records.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/time/timestamp.hpp"

// The order of the field() entries is the order of the members in the written JSON object.
template <>
struct agent_proto::encoding::Fields<agent_cli::admin::CreatedApiKey> {
  using CreatedApiKey = agent_cli::admin::CreatedApiKey;
  static constexpr auto value = record("CreatedApiKey",
      field("id", &CreatedApiKey::id),
      field("name", &CreatedApiKey::name),
      field("scope", &CreatedApiKey::scope),
      field("plaintext", &CreatedApiKey::plaintext).codec<agent_cli::admin::ShownSecretCodec>(),
      field("key_prefix", &CreatedApiKey::key_prefix));
};
// Explicit instantiation matching the extern template in the header; each record below follows the
// same pattern.
template struct agent_proto::encoding::RecordCodec<agent_cli::admin::CreatedApiKey,
                                                  agent_proto::encoding::Access::write_only>;

template <>
struct agent_proto::encoding::Fields<agent_storage::orgs::OrgRecord> {
  using OrgRecord = agent_storage::orgs::OrgRecord;
  static constexpr auto value = record("OrgRecord",
      field("id", &OrgRecord::id),
      field("name", &OrgRecord::name),
      field("is_default", &OrgRecord::is_default),
      field("created_at", &OrgRecord::created_at));
};
template struct agent_proto::encoding::RecordCodec<agent_storage::orgs::OrgRecord,
                                                  agent_proto::encoding::Access::write_only>;

template <>
struct agent_proto::encoding::Fields<agent_crypto::envelope::Envelope> {
  using Envelope = agent_crypto::envelope::Envelope;
  static constexpr auto value = record("Envelope",
      field("nonce", &Envelope::nonce),
      field("ciphertext", &Envelope::ciphertext),
      field("wrapped_dek_nonce", &Envelope::wrapped_dek_nonce),
      field("wrapped_dek", &Envelope::wrapped_dek));
};
template struct agent_proto::encoding::RecordCodec<agent_crypto::envelope::Envelope,
                                                  agent_proto::encoding::Access::write_only>;

template <>
struct agent_proto::encoding::Fields<agent_storage::llm_endpoints::LlmEndpointRecord> {
  using LlmEndpointRecord = agent_storage::llm_endpoints::LlmEndpointRecord;
  static constexpr auto value = record("LlmEndpointRecord",
      field("id", &LlmEndpointRecord::id),
      field("org_id", &LlmEndpointRecord::org_id),
      field("name", &LlmEndpointRecord::name),
      field("provider", &LlmEndpointRecord::provider),
      field("model", &LlmEndpointRecord::model),
      field("envelope", &LlmEndpointRecord::envelope),
      field("tags", &LlmEndpointRecord::tags),
      field("default_params", &LlmEndpointRecord::default_params),
      field("created_at", &LlmEndpointRecord::created_at),
      field("updated_at", &LlmEndpointRecord::updated_at));
};
template struct agent_proto::encoding::RecordCodec<agent_storage::llm_endpoints::LlmEndpointRecord,
                                                  agent_proto::encoding::Access::write_only>;

namespace agent_cli::admin {

namespace {

using agent_proto::Json;
using agent_proto::time::Fraction;
using agent_proto::time::Timestamp;
using agent_proto::time::UtcMark;

Json json_time(Timestamp time) {
  // Fraction::when_nonzero leaves the fraction out when the time has no sub-second part, and
  // UtcMark::plus_zero ends the text with "+00:00".
  return Json(agent_proto::time::format_rfc3339(time, Fraction::when_nonzero, UtcMark::plus_zero));
}

// A missing time becomes JSON null, so the member is present in every entry.
Json json_optional_time(const std::optional<Timestamp>& time) { return time ? json_time(*time) : Json(nullptr); }

}  // namespace

Json ShownSecretCodec::to_json(const agent_crypto::secret::Secret& secret) {
  // The returned Json holds its own std::string copy of the exposed text.
  return Json(std::string(secret.expose()));
}

void ShownSecretCodec::write(const agent_crypto::secret::Secret& secret, agent_proto::json::TextWriter& writer) {
  // Writes the exposed text directly into the writer's output, with no intermediate string.
  writer.string(secret.expose());
}

std::string created_key_json(const CreatedApiKey& key) {
  // A byte of a text takes at most six in JSON ("\u001f"); keys, quotes, indentation and line
  // ends take fewer than 128.
  constexpr std::size_t kLongestEscape = 6;
  constexpr std::size_t kFrame = 128;
  // The reserve is sized from the summed text lengths; for example, texts of 36, 8, 5, 48 and 12
  // bytes give 109, and 6 × 109 + 128 reserves 782 bytes.
  const std::size_t texts =
      key.id.size() + key.name.size() + key.scope.size() + key.plaintext.size() + key.key_prefix.size();
  std::string out;
  // Reserving first means the appends never reallocate, which would free a buffer still holding
  // part of the key.
  out.reserve(kLongestEscape * texts + kFrame);
  agent_proto::json::TextWriter writer(out, agent_proto::json::Layout::indented);
  agent_proto::encoding::Codec<CreatedApiKey>::write(key, writer);
  // The final line end fits inside the frame allowance, so it adds no reallocation either.
  out += '\n';
  return out;
}

Json key_list_json(std::span<const agent_storage::api_keys::ApiKeyRecord> keys) {
  // An empty span gives the empty array "[]".
  Json list = Json::array();
  for (const auto& key : keys) {
    Json entry = Json::object();
    entry["created_at"] = json_time(key.created_at);
    entry["id"] = key.id;
    entry["key_prefix"] = key.key_prefix;
    entry["last_used_at"] = json_optional_time(key.last_used_at);
    entry["name"] = key.name;
    entry["org_id"] = key.org_id;
    entry["revoked_at"] = json_optional_time(key.revoked_at);
    // The scope is written as its name() word, copied into a std::string for the Json value.
    entry["scope"] = std::string(key.scope.name());
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace agent_cli::admin
