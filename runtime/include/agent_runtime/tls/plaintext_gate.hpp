#pragma once

// Whether the WebSocket listener may be exposed: the plaintext gate refuses a listener without
// TLS on a host other than the local machine unless the operator has accepted the risk through
// QUELMO_ALLOW_PLAINTEXT, and the authentication gate refuses a listener on such a host while
// registration asks for no API key (every peer would then get the local-dev administrator
// principal), with TLS or without. The server start calls both, in that order, before it binds;
// a refusal stops start-up with the text returned here. Hosts are judged by their text only:
// nothing is resolved.

#include <expected>
#include <string>
#include <string_view>

namespace agent_runtime::tls {

// The environment variable that lets a plain listener on a non-loopback host start.
inline constexpr std::string_view kPlaintextOverrideVariable = "QUELMO_ALLOW_PLAINTEXT";

// is_loopback_bind()
//
// True when `host`, trimmed of Unicode white space at both ends, names the local machine only:
// "localhost" in any ASCII case, an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1. False
// for every other text: host names, 0.0.0.0, an IPv4-mapped address (::ffff:127.0.0.1), a
// bracketed address ("[::1]"), a text with a port, the empty text. Pure.
[[nodiscard]] bool is_loopback_bind(std::string_view host);

// plaintext_override_active_with()
//
// True when QUELMO_ALLOW_PLAINTEXT, trimmed of white space and with its ASCII letters
// lower-cased, is exactly "1", "on", "yes" or "true"; false when it is unset, not UTF-8, blank or
// anything else ("y", "enabled", "2", "0"). Reads the process environment at each call, so it must
// not race with a change of the environment.
[[nodiscard]] bool plaintext_override_active_with();

// enforce_plaintext_gate()
//
// Succeeds when `tls_in_use` (the host is then not looked at), when `host` is loopback
// (is_loopback_bind) or when `override_active`. Otherwise fails with "websocket_host = '{host}'
// (top-level in framework.toml) is non-loopback but [tls].enabled = false. Either set
// [tls].enabled = true (with cert_path / key_path) or, only if you accept the risk, set the env
// var QUELMO_ALLOW_PLAINTEXT=1.", the host as configured (untrimmed). Pure.
[[nodiscard]] std::expected<void, std::string> enforce_plaintext_gate(std::string_view host, bool tls_in_use,
                                                                      bool override_active);

// enforce_auth_gate()
//
// Succeeds when `auth_required` ([auth] required) or when `host` is loopback (is_loopback_bind).
// Otherwise fails with "websocket_host = '{host}' is non-loopback but [auth] required = false:
// every remote peer would get the admin local-dev principal. Set [auth] required = true (env:
// QUELMO_AUTH_REQUIRED=true).", the host as configured (untrimmed). Neither TLS nor the plaintext
// override lifts it. Pure.
[[nodiscard]] std::expected<void, std::string> enforce_auth_gate(std::string_view host, bool auth_required);

}  // namespace agent_runtime::tls
