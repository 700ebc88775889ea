/*
 * Carries an extension connection from its first message to its teardown. admit_register checks
 * that the first message is a Register with a compatible protocol version and an accepted key,
 * then enters the connection into the router, registry and principal table under a fresh handle
 * and builds the acknowledgement; each failure becomes a Refusal answering the first message. The
 * Admission's warnings feed announce_registration and its schedules register_declared, while
 * release_connection and announce_disconnect undo the entries when the connection ends. Bundled
 * skills are loaded and dropped only for Unix-socket connections.
 */
#include "agent_runtime/server/connection_handshake.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_proto/version/protocol_version.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/server/register_authentication.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "agent_skills/registry/skill_source.hpp"
#include "schedule/glue.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Wraps the error as the response to the first envelope, reusing its correlation id so the
// extension can match the refusal to its Register.
Refusal refuse(const Envelope& first, FrameworkError error) {
  agent_proto::ResponseMsg response;
  response.error = std::move(error);
  return Refusal{agent_proto::OutgoingEnvelope::respond(first.correlation_id, router::kRuntimeSource,
                                                        agent_proto::Message(std::move(response)))};
}

// The message and the details both carry the extension id, the client's version and the two ends
// of the supported range, so a client can read them without parsing the text.
FrameworkError version_incompatible(const std::string& id, const std::string& client_version) {
  return FrameworkError(FrameworkErrorCode::ProtoVersionIncompatible,
                        "Extension '" + id + "' reports protocol_version '" + client_version +
                            "' outside supported range [" + std::string(kMinimumSupportedVersion) + ", " +
                            std::string(kRuntimeProtocolVersion) + "]")
      .with_details(Json::object({{"extension", id},
                                  {"client_protocol_version", client_version},
                                  {"runtime_protocol_version", kRuntimeProtocolVersion},
                                  {"minimum_supported_version", kMinimumSupportedVersion}}));
}

// Skills loaded for a connection are tagged with a package source keyed by its handle; scan_skills
// and release_connection both build it here, so the source added and the source dropped always
// match.
agent_skills::registry::SkillSource skills_of(std::string_view handle) {
  return agent_skills::registry::SkillSource::package(std::string(handle));
}

// Loads the skills of the extension's declared directory under the connection's handle. The
// scan reads every skill's files, so it runs on the blocking pool; the awaiting handshake goes on
// where it was once the scan has ended.
agent_async::Task<void> scan_skills(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                    std::string directory) {
  // The lambda fills `loaded` by reference on the blocking pool; that is sound only because run is
  // awaited before `loaded` is read, and the dereference below relies on the scan having run.
  std::optional<std::expected<std::size_t, agent_skills::registry::SkillScanError>> loaded;
  std::function<void()> scan = [&] {
    loaded.emplace(server->skills()->scan_directory(std::filesystem::path(directory), skills_of(handle)));
  };
  co_await server->blocking()->run(std::move(scan));
  if (!*loaded) {
    agent_log::warn(kServerLogTarget, "Failed to scan extension-bundled skills directory",
                    {{"extension", handle}, {"directory", directory}, {"error", loaded->error().text()}});
    co_return;
  }
  agent_log::info(kServerLogTarget, "Scanned extension-bundled skills",
                  {{"extension", handle}, {"directory", directory}, {"skills_loaded", **loaded}});
}

// Records the permissions an extension declared for the default organisation; the task holds
// the server for as long as the store is awaited.
agent_async::Task<void> record_permissions(std::shared_ptr<const RuntimeServer> server, std::string id,
                                           agent_proto::Permissions declared) {
  co_await server->record_register_permissions(std::move(id), std::move(declared));
}

}  // namespace

// Every check that can refuse without side effects (message type, version, key, handle) comes
// before the connection touches the router or registry, and the one later failure removes the
// route it added.
agent_async::Task<HandshakeOutcome> admit_register(std::shared_ptr<const RuntimeServer> server, const Envelope& first,
                                                   agent_proto::Message message, Transport transport) {
  auto* registering = std::get_if<agent_proto::RegisterMsg>(&message);
  if (registering == nullptr) {
    co_return refuse(first, FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "First message must be Register"));
  }
  agent_proto::RegisterMsg register_msg = std::move(*registering);
  if (transport == Transport::unix_socket) {
    agent_log::info(kServerLogTarget, "Extension registering",
                    {{"extension", register_msg.id}, {"version", register_msg.version}});
  }

  // A Register without protocol_version is judged as kAssumedProtocolVersion, and it must lie
  // between kMinimumSupportedVersion and kRuntimeProtocolVersion.
  const std::string client_version = register_msg.protocol_version.value_or(std::string(kAssumedProtocolVersion));
  if (!agent_proto::version::is_protocol_version_compatible(client_version, kMinimumSupportedVersion,
                                                            kRuntimeProtocolVersion)) {
    co_return refuse(first, version_incompatible(register_msg.id, client_version));
  }

  RegisterAuthentication authentication{server->api_key_store(), server->key_verifier(), server->config().auth.required,
                                        server->default_org_id()};
  auto principal = co_await authenticate_register(std::move(authentication), std::move(register_msg.api_key));
  // A failed authentication refuses with its own error before a handle exists, so nothing has to
  // be undone.
  if (!principal) co_return refuse(first, std::move(principal).error());

  // The workers' schemas compile before anything is entered, on the CPU pool when they are large:
  // this connection's next message waits for its registration, other connections do not.
  std::vector<registry::CompiledWorker> compiled =
      co_await registry::compile_workers_on(server->cpu(), register_msg.capabilities.workers);

  // UUID generation can fail; the refusal then leaves nothing behind, since no table has been
  // touched yet.
  auto handle = agent_proto::id::new_uuid_v4();
  if (!handle) co_return refuse(first, std::move(handle).error());
  auto outbox = std::make_shared<router::ConnectionOutbox>(*handle, router::ConnectionOutbox::default_byte_limit());

  // These three are copied out now because the registry call below moves the capabilities and
  // permissions out of register_msg; reading them afterwards would see moved-from values.
  const std::optional<std::string> skills_directory = register_msg.capabilities.skills_directory;
  std::vector<agent_proto::ScheduleDeclaration> schedules = register_msg.capabilities.schedules;
  const agent_proto::Permissions permissions = register_msg.permissions;
  // Router and registry are handles: copies share their tables.
  router::Router router = server->router();
  registry::Registry registry = server->registry();
  // The route goes in before the registry entry; when registration fails it is removed again, so a
  // refused connection leaves no route.
  router.add_connection(*handle, outbox);
  auto warnings = registry.register_with_handle(
      *handle, register_msg.id, register_msg.version, std::move(register_msg.capabilities),
      std::move(register_msg.permissions), std::move(register_msg.process_info), principal->scope, std::move(compiled));
  if (!warnings) {
    router.remove_connection(*handle);
    co_return refuse(first, std::move(warnings).error());
  }
  // The principal is stored, keyed by the handle, only once registration has succeeded;
  // release_connection erases it.
  server->principals().insert_or_assign(*handle, std::move(*principal));

  // Permissions are recorded only when a default organisation is configured, in a task of the
  // server's group, so the handshake does not wait on the store.
  if (server->default_org_id()) {
    const auto executor = co_await asio::this_coro::executor;
    static_cast<void>(
        server->tasks().spawn(executor, "record permissions", record_permissions(server, register_msg.id, permissions)));
  }

  // The scan is awaited, so the acknowledgement is built only after the bundled skills are loaded;
  // a failed scan is logged and does not refuse the connection.
  if (transport == Transport::unix_socket && skills_directory) co_await scan_skills(server, *handle, *skills_directory);

  // The listings are taken after this connection's entry went in, so they include the new
  // extension.
  agent_proto::RegisterAckMsg ack{*handle,
                                  std::string(kRuntimeVersion),
                                  std::string(kRuntimeProtocolVersion),
                                  std::string(kMinimumSupportedVersion),
                                  registry.list_extensions(),
                                  registry.list_tools(),
                                  registry.list_workers(),
                                  registry.list_teams()};
  // The reply answers the first envelope's correlation id; the warnings and schedules travel on
  // for the announcement and schedule registration.
  co_return Admission{*handle,
                      std::move(register_msg.id),
                      std::move(register_msg.version),
                      agent_proto::OutgoingEnvelope::respond(first.correlation_id, router::kRuntimeSource,
                                                             agent_proto::Message(std::move(ack))),
                      std::move(outbox),
                      std::move(*warnings),
                      std::move(schedules)};
}

// An empty list returns before any store call, and a failure is only logged, with WebSocket
// connections named as such, so the connection stays up.
agent_async::Task<void> register_declared(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                          std::vector<agent_proto::ScheduleDeclaration> schedules,
                                          Transport transport) {
  if (schedules.empty()) co_return;
  auto registered = co_await schedule::register_declared_schedules(server, handle, std::move(schedules));
  if (registered) co_return;
  if (transport == Transport::websocket) {
    agent_log::warn(kServerLogTarget, "failed to register declared schedules over WS",
                    {{"extension", handle}, {"error", registered.error().text()}});
  } else {
    agent_log::warn(kServerLogTarget, "failed to register declared schedules",
                    {{"extension", handle}, {"error", registered.error().text()}});
  }
}

// Emits one registry event per schema warning and none for an empty list, each naming the team and
// the connection's handle, id and version.
void emit_schema_incompatibility_events(const observability::TelemetryBus& telemetry, std::string_view handle,
                                        std::string_view extension_id, std::string_view extension_version,
                                        const std::vector<registry::SchemaWarning>& warnings) {
  for (const registry::SchemaWarning& warning : warnings) {
    telemetry.emit_simple(agent_proto::EventCategory::registry, "schema_incompatibility",
                          Json::object({{"team", warning.team},
                                        {"extension_handle", handle},
                                        {"extension_id", extension_id},
                                        {"extension_version", extension_version},
                                        {"incompatibilities", agent_proto::encoding::to_json(warning.incompatibilities)}}));
  }
}

// The extension/registered event is what is_registration in the auto-resume sweep waits for; the
// transport field is added only for WebSocket connections.
void announce_registration(const RuntimeServer& server, const Admission& admission, Transport transport) {
  Json data = Json::object({{"extension", admission.id}});
  if (transport == Transport::websocket) data["transport"] = "ws";
  server.telemetry().emit_simple(agent_proto::EventCategory::extension, "registered", std::move(data));
  emit_schema_incompatibility_events(server.telemetry(), admission.handle, admission.id, admission.version,
                                     admission.warnings);
}

// Removes the route and registry entry first, then the declared schedules, the principal and the
// streams. Skills are dropped only for Unix sockets, matching scan_skills, which runs only for
// them.
agent_async::Task<void> release_connection(std::shared_ptr<const RuntimeServer> server, std::string handle,
                                           Transport transport, bool declared_schedules) {
  if (transport == Transport::websocket) {
    agent_log::info(kServerLogTarget, "WS extension disconnected", {{"extension", handle}});
  } else {
    agent_log::info(kServerLogTarget, "Extension disconnected", {{"extension", handle}});
  }
  router::Router(server->router()).remove_connection(handle);
  registry::Registry(server->registry()).unregister(handle);
  // Only a connection that declared schedules can own any.
  if (declared_schedules) co_await schedule::unregister_declared_schedules(server, handle);
  server->principals().erase(handle);
  server->streams().end_streams_of(handle);
  if (transport != Transport::unix_socket) co_return;
  // The count of removed skills is logged only when it is above zero, as for a connection that had
  // a skills directory.
  const std::size_t dropped = server->skills()->unregister_by_source(skills_of(handle));
  if (dropped > 0) {
    agent_log::info(kServerLogTarget, "Removed extension-bundled skills on disconnect",
                    {{"extension", handle}, {"skills_dropped", dropped}});
  }
}

// The disconnect event carries the handle, where the registered event carries the extension id.
void announce_disconnect(const RuntimeServer& server, std::string_view handle, Transport transport) {
  Json data = Json::object({{"handle", handle}});
  if (transport == Transport::websocket) data["transport"] = "ws";
  server.telemetry().emit_simple(agent_proto::EventCategory::extension, "disconnected", std::move(data));
}

}  // namespace agent_runtime::server
