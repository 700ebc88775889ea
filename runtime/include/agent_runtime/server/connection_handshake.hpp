#pragma once

// The Register handshake and the clean-up of a connection, written once for both transports
// (the Unix socket and the WebSocket): what happens between the first envelope and the
// RegisterAck, what follows the RegisterAck, and what a connection leaves behind when it ends.
// The transport reads the first envelope, writes the one reply these functions make, runs its
// writer and its read loop, and calls the clean-up when the read loop ends.
//
// Order of admission, each step only when the ones before succeeded: the protocol version, the
// caller's key, the connection's outbox entered into the router under a fresh handle,
// the registration in the registry (on a refusal the router entry is removed again), the
// principal installed, the declared permissions recorded on a task of its own (an empty
// declaration removes the id's rule instead: RuntimeServer::record_register_permissions), and
// on the Unix socket the extension's skills directory scanned. A refused Register leaves
// nothing behind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/capability/schedule_declaration.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "agent_runtime/registry/schema_warning.hpp"
#include "agent_runtime/router/router.hpp"

namespace agent_runtime::observability {
class TelemetryBus;
}

namespace agent_runtime::server {

class RuntimeServer;

// The connection's transport: only a Unix-socket connection loads the extension's skills.
enum class Transport : std::uint8_t { unix_socket, websocket };

inline constexpr std::string_view kRuntimeVersion = "0.1.6";
inline constexpr std::string_view kRuntimeProtocolVersion = "0.1";
inline constexpr std::string_view kMinimumSupportedVersion = "0.1";
// The protocol version of a Register that names none.
inline constexpr std::string_view kAssumedProtocolVersion = "0.1";

// A connection that may not register: `reply` answers its first envelope with a Response
// carrying the error, and is the only envelope the connection gets.
struct Refusal {
  agent_proto::OutgoingEnvelope reply;
};

// A registered connection. `ack` answers the first envelope with the RegisterAck; it must be
// written to the transport directly, before anything of `outbox`, which holds what the runtime
// has sent to `handle` since the router took it. The transport installs the outbox's closer
// and drains it with its writer.
struct Admission {
  std::string handle;
  std::string id;       // the Register's id
  std::string version;  // the Register's version
  agent_proto::OutgoingEnvelope ack;
  router::Outbox outbox;
  std::vector<registry::SchemaWarning> warnings;
  // The schedules the Register declared, in its order; registered after the RegisterAck.
  std::vector<agent_proto::ScheduleDeclaration> schedules;
};

using HandshakeOutcome = std::variant<Refusal, Admission>;

// Handles the first envelope of a connection, already decoded into `message`:
// - not a Register: PROTO_MALFORMED_MESSAGE "First message must be Register";
// - a protocol version (absent: "0.1") other than 0.1 by major and minor number:
//   PROTO_VERSION_INCOMPATIBLE "Extension '{id}' reports protocol_version '{version}' outside
//   supported range [0.1, 0.1]" with details {"client_protocol_version", "extension",
//   "minimum_supported_version", "runtime_protocol_version"};
// - the key refused (see authenticate_register) or the registration refused by the registry:
//   that error;
// each as a Refusal. Otherwise the Admission, after the steps in the header comment; the
// RegisterAck lists the extensions, tools, workers and teams registered at that moment, this
// connection's own included. On the Unix socket logs INFO "Extension registering" (`extension` =
// the id, `version`) for every Register, and INFO "Scanned extension-bundled skills"
// (`extension` = handle, `directory`, `skills_loaded`) or WARN "Failed to scan
// extension-bundled skills directory" (`extension`, `directory`, `error`), the handshake going
// on; the directory is scanned on the server's blocking pool, and the handshake waits for it
// there without holding up the io_context. Call from a coroutine on an io_context; `first` must
// stay alive until it completes.
[[nodiscard]] agent_async::Task<HandshakeOutcome> admit_register(std::shared_ptr<const RuntimeServer> server,
                                                                 const agent_proto::Envelope& first,
                                                                 agent_proto::Message message, Transport transport);

// What follows a written RegisterAck: the telemetry event "registered" (category extension,
// {"extension": id}, with "transport": "ws" on a WebSocket), then one "schema_incompatibility"
// event (category registry) per warning.
void announce_registration(const RuntimeServer& server, const Admission& admission, Transport transport);

// What follows `announce_registration` when the Register declared `schedules` (nothing
// otherwise): `schedule::register_declared_schedules` for the connection `handle`, awaited. A
// refusal registers none of them and is logged WARN "failed to register declared schedules"
// ("failed to register declared schedules over WS" on a WebSocket) with `extension` = handle and
// `error`; the connection stays registered and the extension is not told. Run on the
// connection's task before its read loop.
[[nodiscard]] agent_async::Task<void> register_declared(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                                        std::vector<agent_proto::ScheduleDeclaration> schedules,
                                                        Transport transport);

// One "schema_incompatibility" event per warning, in order: {"extension_handle",
// "extension_id", "extension_version", "incompatibilities", "team"}.
void emit_schema_incompatibility_events(const observability::TelemetryBus& telemetry, std::string_view handle,
                                        std::string_view extension_id, std::string_view extension_version,
                                        const std::vector<registry::SchemaWarning>& warnings);

// The clean-up of a registered connection whose read loop has ended, or whose RegisterAck
// could not be written: logs INFO "Extension disconnected" ("WS extension disconnected" on a
// WebSocket; `extension` = handle), then removes the router entry and the registry entry, then,
// when the connection declared schedules (`declared_schedules`), removes and stops the ones it
// owns (`schedule::unregister_declared_schedules`, awaited), then removes the principal, closes
// the streams the connection left open and, on the Unix socket, removes the skills the
// connection loaded (INFO "Removed extension-bundled skills on disconnect" with
// `skills_dropped` when there were any). Afterwards the id may register again at once. The
// transport then stops its writer and calls `announce_disconnect`. Run on the connection's task.
[[nodiscard]] agent_async::Task<void> release_connection(std::shared_ptr<const RuntimeServer> server,
                                                         std::string handle, Transport transport,
                                                         bool declared_schedules);

// The telemetry event "disconnected" (category extension, {"handle": handle}, with
// "transport": "ws" on a WebSocket).
void announce_disconnect(const RuntimeServer& server, std::string_view handle, Transport transport);

}  // namespace agent_runtime::server
