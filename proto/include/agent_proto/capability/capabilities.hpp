#pragma once

// Everything one extension declares that it offers: tools, workers, teams, an orchestrator, a
// subscription to runtime events, interceptors, a skills directory, context providers, a
// session store, webhooks, event subscribers and schedules. It arrives in the "register"
// message and, as the added part, in a "capability_update"; the registry enters its contents
// and keeps it with the extension's entry. A record that declares nothing is valid.
//
// The record is read as one piece of buffered content: every declaration in it follows the
// rules of buffered content (a surplus array element is "{n} elements in sequence"), and one
// element that fails to read fails the whole record.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/capability/context_provider_declaration.hpp"
#include "agent_proto/capability/event_subscriber_declaration.hpp"
#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/capability/schedule_declaration.hpp"
#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/capability/tool_declaration.hpp"
#include "agent_proto/capability/webhook_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/encoding/buffered.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

struct Capabilities {
  std::vector<ToolDeclaration> tools;
  std::vector<WorkerDeclaration> workers;
  std::vector<TeamDeclaration> teams;
  std::optional<OrchestratorDeclaration> orchestrator;
  // Patterns of runtime-event names forwarded to the extension: "*", a prefix followed by
  // ".*", or an exact name; compared byte for byte.
  std::vector<std::string> events_subscribe;
  std::vector<InterceptorDeclaration> interceptors;
  std::optional<std::string> skills_directory;
  std::vector<ContextProviderDeclaration> context_providers;
  // True when the extension keeps chat sessions for the runtime.
  bool session_storage = false;
  std::vector<WebhookDeclaration> webhooks;
  std::vector<EventSubscriberDeclaration> event_subscribers;
  std::vector<ScheduleDeclaration> schedules;

  // The record's JSON value with the orchestrator's `api_key`, when present, replaced by
  // "[REDACTED]": the form that diagnostic renderings of records holding capabilities embed.
  // Cannot fail.
  Json redacted_json() const;

  // The diagnostic rendering: "Capabilities " and the compact text of `redacted_json()`.
  // Cannot fail.
  std::string debug_string() const;
};

// Writes `debug_string()`, so the orchestrator's key stays hidden wherever capabilities are
// streamed.
std::ostream& operator<<(std::ostream& out, const Capabilities& capabilities);

// No key is required; the lists are empty, `orchestrator` and `skills_directory` absent (also
// for null) and `session_storage` false when missing; null for a list or for `session_storage`
// is refused. Written: each list when not empty, the two optional members when present,
// `session_storage` when true; never null. Array form: up to twelve elements. Errors name
// "struct Capabilities".
template <>
struct encoding::Codec<Capabilities> : encoding::BufferedCodec<encoding::RecordCodec<Capabilities>> {};
extern template struct encoding::RecordCodec<Capabilities>;

}  // namespace agent_proto
