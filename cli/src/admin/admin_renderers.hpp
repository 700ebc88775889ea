#pragma once

// The text layouts of the administrator commands: the key a command issued, the key, endpoint
// and organisation tables, one endpoint's metadata and a new organisation. Every line ends with
// "\n"; table columns are padded to fixed widths counted in characters, and a longer value
// is written whole. The functions are pure and never fail. No layout shows a key's hash, a
// sealed credential's bytes or a plaintext credential; only the issued key's block shows the
// key, and its text is the caller's to wipe.

#include <span>
#include <string>

#include "admin/admin_records.hpp"
#include "agent_storage/api_keys.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "agent_storage/orgs.hpp"

namespace agent_cli::admin {

// "API key created", then "  id:       ", "  name:     ", "  scope:    ", "  prefix:   " with
// the fields, an empty line and "  key:      {plaintext}    (shown once; store it somewhere
// safe)". The text is built in one allocation of its final size, so no copy of the key is left
// behind in a freed buffer.
[[nodiscard]] std::string render_created_key_text(const CreatedApiKey& key);

// "No API keys configured." for no keys; otherwise the titles ID, NAME, SCOPE and PREFIX padded
// to 36, 20, 12 and 12 characters, each followed by two blanks, then STATUS; one line per key
// in the given order, "active" or "revoked" in the last column.
[[nodiscard]] std::string render_key_list_text(std::span<const agent_storage::api_keys::ApiKeyRecord> keys);

// "LLM endpoint", then the id, name, provider, model, tags (joined by ", ", "-" for none),
// default parameters (compact JSON, members in ascending order), creation and update times
// (RFC 3339 with "+00:00") and the fingerprint of the sealed credential: the first and the last
// four bytes of its ciphertext in lower-case hexadecimal joined by "...", or "-" when the
// ciphertext is shorter than 8 bytes.
[[nodiscard]] std::string render_llm_show_text(const agent_storage::llm_endpoints::LlmEndpointRecord& endpoint);

// "No LLM endpoints configured." for none; otherwise the titles ID, NAME, PROVIDER and MODEL
// padded to 36, 16, 14 and 28 characters, each followed by two blanks, then TAGS; one line per
// endpoint in the given order, its tags joined by "," ("-" for none).
[[nodiscard]] std::string render_llm_list_text(std::span<const agent_storage::llm_endpoints::LlmEndpointRecord> endpoints);

// "Org created", "  id:   {id}", "  name: {name}".
[[nodiscard]] std::string render_org_created_text(const agent_storage::orgs::OrgRecord& org);

// "No orgs configured." for none; otherwise the titles ID and NAME padded to 36 and 24
// characters, each followed by two blanks, then DEFAULT; one line per organisation in the given
// order, "yes" in the last column for the default one and nothing for the others.
[[nodiscard]] std::string render_orgs_list_text(std::span<const agent_storage::orgs::OrgRecord> orgs);

}  // namespace agent_cli::admin
