#pragma once

// The pieces of the server start that decide or report something on their own: whether the
// storage conformance gate runs and what its failure says, the error of a socket that does not
// bind, what a TLS configuration that does not load says, and the log lines of the approvals
// recovery sweep.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/tls/server_config.hpp"

namespace agent_runtime::server {

inline constexpr std::string_view kDatabaseUrlVariable = "QUELMO_DATABASE_URL";

// The database URL the conformance gate runs against: `value` (the environment variable's
// value, null when unset) trimmed of surrounding white space, when the gate is `switched_on`
// and the value is valid UTF-8 and not blank; else none. Pure.
[[nodiscard]] std::optional<std::string> conformance_gate_url(bool switched_on, const char* value);

// INTERNAL_ERROR "Storage startup conformance gate failed (ADR-062): code={CamelCase code},
// message={message}, details={details as compact JSON, or null}. Aborting startup so production
// data is not written into a non-conformant store. To skip the gate, set [storage]
// startup_conformance_gate = false in framework.toml (env: QUELMO_STORAGE_STARTUP_GATE=false)."
// for the gate's failure `failure`. Pure.
[[nodiscard]] agent_proto::FrameworkError conformance_gate_failed(const agent_proto::FrameworkError& failure);

// INTERNAL_ERROR "cannot bind socket path '{path}': {reason}" (the system error). Pure.
[[nodiscard]] agent_proto::FrameworkError socket_bind_failed(std::string_view path, std::string_view reason);

// INTERNAL_ERROR whose message is the TLS configuration error's message, followed by ": " and its
// cause when it has one ("[tls] cert file '{path}' not readable: No such file or directory (os
// error 2)"). Pure.
[[nodiscard]] agent_proto::FrameworkError tls_config_failed(const tls::ServerConfigError& failure);

// Logs the outcome of the approvals recovery sweep: a count above 0 at info level as "HITL
// recovery sweep flipped {count} expired pending approval(s) to deny(timeout)", 0 not at all; a
// failure as "HITL recovery sweep skipped: {message}", at warning level when its code is
// INTERNAL_ERROR (the ledger could not be opened or migrated, or the storage failed: approvals
// then have no working store) and at info level otherwise.
void log_recovery_sweep(const std::expected<std::uint64_t, agent_proto::FrameworkError>& outcome);

}  // namespace agent_runtime::server
