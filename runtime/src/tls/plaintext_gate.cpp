/*
 * Startup checks on the websocket bind host. A non-loopback host is refused unless TLS is in use
 * or the plaintext override is on, and separately refused unless authentication is required. Each
 * refusal is an error text naming the setting to change. A loopback host, after trimming white
 * space, always passes both checks.
 */
#include "agent_runtime/tls/plaintext_gate.hpp"

#include <cstdlib>

#include "agent_proto/net/loopback_host.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_runtime::tls {

bool is_loopback_bind(std::string_view host) {
  return agent_proto::net::is_loopback_host(agent_proto::text::trim_white_space(host));
}

// The override comes from the environment: unset or invalid UTF-8 means off. Otherwise the
// trimmed, lower-cased value must be "1", "on", "yes" or "true", so " Yes " turns it on and "2"
// does not.
bool plaintext_override_active_with() {
  const char* value = std::getenv(std::string(kPlaintextOverrideVariable).c_str());
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (!agent_proto::text::is_valid_utf8(text)) return false;
  const std::string word = agent_proto::text::lower_ascii(agent_proto::text::trim_white_space(text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::expected<void, std::string> enforce_plaintext_gate(std::string_view host, bool tls_in_use, bool override_active) {
  if (tls_in_use || override_active || is_loopback_bind(host)) return {};
  return std::unexpected("websocket_host = '" + std::string(host) +
                         "' (top-level in framework.toml) is non-loopback but [tls].enabled = false. Either set "
                         "[tls].enabled = true (with cert_path / key_path) or, only if you accept the risk, set "
                         "the env var QUELMO_ALLOW_PLAINTEXT=1.");
}

std::expected<void, std::string> enforce_auth_gate(std::string_view host, bool auth_required) {
  if (auth_required || is_loopback_bind(host)) return {};
  return std::unexpected("websocket_host = '" + std::string(host) +
                         "' is non-loopback but [auth] required = false: every remote peer would get the admin "
                         "local-dev principal. Set [auth] required = true (env: QUELMO_AUTH_REQUIRED=true).");
}

}  // namespace agent_runtime::tls
