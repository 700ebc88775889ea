/*
 * Builds the administrator commands' text output by appending to strings. Tables go through
 * append_row with fixed column widths and an unpadded last column, and detail blocks are built as
 * label-and-value lines. The issued-key block reserves its exact final size before any append, so
 * the key is never left in a reallocated buffer. The endpoint block shows only a ciphertext
 * fingerprint, never the sealed credential itself.
 */
#include "admin/admin_renderers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/join.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "lib/padded_column.hpp"

namespace agent_cli::admin {

namespace {

using agent_proto::time::Fraction;
using agent_proto::time::UtcMark;

// The blanks between two columns.
constexpr std::string_view kGap = "  ";

// Appends each cell padded to its width and followed by the gap, then `last` and the line end.
template <std::size_t N>
void append_row(std::string& out, const std::array<std::string_view, N>& cells, const std::array<std::size_t, N>& widths,
                std::string_view last) {
  // Each cell is padded to its column's width by append_padded and followed by two blanks; with
  // the key widths {36, 20, 12, 12}, STATUS begins after 36 + 20 + 12 + 12 + 4 × 2 = 88 characters
  // when every cell fits.
  for (std::size_t i = 0; i < N; ++i) {
    append_padded(out, cells[i], widths[i]);
    out += kGap;
  }
  out += last;
  out += '\n';
}

std::string time_text(agent_proto::time::Timestamp time) {
  return agent_proto::time::format_rfc3339(time, Fraction::when_nonzero, UtcMark::plus_zero);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    // High nibble first, then the low one: byte 0xA3 gives "a3".
    out += kDigits[byte >> 4U];
    out += kDigits[byte & 0x0FU];
  }
}

// The first and the last four bytes of the ciphertext, which differ between two seals of one
// credential and tell nothing of it.
std::string fingerprint(const std::vector<std::uint8_t>& ciphertext) {
  constexpr std::size_t kEnd = 4;
  // Below 8 bytes the first four and the last four would overlap, so "-" is shown instead; exactly
  // 8 bytes shows every byte once.
  if (ciphertext.size() < 2 * kEnd) return "-";
  const std::span<const std::uint8_t> bytes(ciphertext);
  std::string out;
  append_hex(out, bytes.first(kEnd));
  out += "...";
  append_hex(out, bytes.last(kEnd));
  return out;
}

}  // namespace

std::string render_created_key_text(const CreatedApiKey& key) {
  constexpr std::array<std::string_view, 7> kLabels = {
      "API key created\n", "  id:       ", "  name:     ", "  scope:    ", "  prefix:   ", "\n", "  key:      ",
  };
  constexpr std::string_view kKeyNote = "    (shown once; store it somewhere safe)\n";
  const std::array<std::string_view, 5> values = {key.id, key.name, key.scope, key.key_prefix,
                                                  key.plaintext.expose()};
  // Along with the label, value and note sizes summed below, this makes the reservation equal the
  // final length. kLabels[5] is the blank line's "\n" and is counted among the labels, so only the
  // four field-line ends are added here.
  std::size_t size = kKeyNote.size() + 4;  // the line ends of the four field lines
  for (const auto label : kLabels) size += label.size();
  for (const auto value : values) size += value.size();
  std::string out;
  out.reserve(size);
  out += kLabels[0];
  // The first four values (id, name, scope and prefix) each get a label and a line end; the
  // plaintext, values[4], is written alone after the blank line.
  for (std::size_t i = 0; i < 4; ++i) {
    out += kLabels[i + 1];
    out += values[i];
    out += '\n';
  }
  out += kLabels[5];
  out += kLabels[6];
  out += values[4];
  // The note starts with four blanks and ends the text with its own line end.
  out += kKeyNote;
  return out;
}

std::string render_key_list_text(std::span<const agent_storage::api_keys::ApiKeyRecord> keys) {
  // An empty span gives the single message line and no title row.
  if (keys.empty()) return "No API keys configured.\n";
  constexpr std::array<std::size_t, 4> kWidths = {36, 20, 12, 12};
  std::string out;
  append_row<4>(out, {"ID", "NAME", "SCOPE", "PREFIX"}, kWidths, "STATUS");
  for (const auto& key : keys) {
    append_row<4>(out, {key.id, key.name, key.scope.name(), key.key_prefix}, kWidths,
                  key.revoked_at ? "revoked" : "active");
  }
  return out;
}

std::string render_llm_show_text(const agent_storage::llm_endpoints::LlmEndpointRecord& endpoint) {
  std::string out = "LLM endpoint\n";
  const auto line = [&out](std::string_view label, std::string_view value) {
    out += label;
    out += value;
    out += '\n';
  };
  line("  id:         ", endpoint.id);
  line("  name:       ", endpoint.name);
  line("  provider:   ", endpoint.provider);
  line("  model:      ", endpoint.model);
  // Tags are joined with ", " here, unlike the "," of the endpoint table.
  line("  tags:       ", endpoint.tags.empty() ? std::string("-") : agent_proto::text::join(endpoint.tags, ", "));
  line("  params:     ", agent_proto::json::dump(endpoint.default_params));
  line("  created_at: ", time_text(endpoint.created_at));
  line("  updated_at: ", time_text(endpoint.updated_at));
  // This label is one character longer than the others above, so its value starts one column
  // further right.
  line("  fingerprint: ",
       fingerprint(endpoint.envelope.ciphertext) + "    (first/last 4 hex of ciphertext; plaintext is never printed)");
  return out;
}

std::string render_llm_list_text(std::span<const agent_storage::llm_endpoints::LlmEndpointRecord> endpoints) {
  if (endpoints.empty()) return "No LLM endpoints configured.\n";
  constexpr std::array<std::size_t, 4> kWidths = {36, 16, 14, 28};
  std::string out;
  append_row<4>(out, {"ID", "NAME", "PROVIDER", "MODEL"}, kWidths, "TAGS");
  for (const auto& endpoint : endpoints) {
    // Tags go in the last, unpadded column, so a long tag list never shifts the other columns.
    const std::string tags = endpoint.tags.empty() ? std::string("-") : agent_proto::text::join(endpoint.tags, ",");
    append_row<4>(out, {endpoint.id, endpoint.name, endpoint.provider, endpoint.model}, kWidths, tags);
  }
  return out;
}

std::string render_org_created_text(const agent_storage::orgs::OrgRecord& org) {
  // Id and name are appended as they are, with no padding.
  return "Org created\n  id:   " + org.id + "\n  name: " + org.name + "\n";
}

std::string render_orgs_list_text(std::span<const agent_storage::orgs::OrgRecord> orgs) {
  if (orgs.empty()) return "No orgs configured.\n";
  constexpr std::array<std::size_t, 2> kWidths = {36, 24};
  std::string out;
  append_row<2>(out, {"ID", "NAME"}, kWidths, "DEFAULT");
  // A non-default organisation gets an empty last cell, so its line ends with the two-blank gap
  // and then "\n".
  for (const auto& org : orgs) append_row<2>(out, {org.id, org.name}, kWidths, org.is_default ? "yes" : "");
  return out;
}

}  // namespace agent_cli::admin
