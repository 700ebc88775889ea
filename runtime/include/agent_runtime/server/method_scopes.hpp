#pragma once

// Every request method the runtime serves, with the scope that the caller's principal must
// satisfy before the method's handler runs. This is data only: the method table takes each
// served method's scope from here, and a name missing here is served by no one. Methods that
// run work, spend money or change state need "run"; the two that install or validate skills
// from a path on the runtime's host need "admin"; the administrative methods of webhooks,
// events, schedules and conversations need their narrow admin scopes; every other method needs
// "read", which every scope satisfies.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "agent_auth/scope.hpp"

namespace agent_runtime::server {

struct MethodScope {
  // The method name, matched byte for byte.
  std::string_view name;
  // The scope it requires.
  agent_auth::scope::Scope scope;
};

// The number of request methods.
inline constexpr std::size_t kMethodCount = 63;

using agent_auth::scope::Scope;

// Every request method and its scope, grouped by area.
inline constexpr std::array<MethodScope, kMethodCount> kMethodScopes{{
    {"tool.call", Scope::run},
    {"skill.list", Scope::read},
    {"skill.load", Scope::run},
    {"skill.search", Scope::read},
    {"skill.install", Scope::admin},
    {"skill.validate", Scope::admin},
    {"llm.complete", Scope::run},
    {"llm.stream", Scope::run},
    {"budget.query", Scope::read},
    {"runtime.status", Scope::read},
    {"registry.query", Scope::read},
    {"registry.describe_tool", Scope::read},
    {"registry.describe_worker", Scope::read},
    {"registry.check_team_health", Scope::read},
    {"registry.team_visualize", Scope::read},
    {"provider.list_providers", Scope::read},
    {"provider.list_models", Scope::read},
    {"provider.get_model", Scope::read},
    {"context.gather", Scope::run},
    {"context.notify_mutation", Scope::run},
    {"context.notify_compaction", Scope::run},
    {"stream.subscribe", Scope::read},
    {"workflow.run", Scope::run},
    {"workflow.run_stream", Scope::run},
    {"workflow.resume", Scope::run},
    {"workflow.cancel", Scope::run},
    {"worker.dispatch", Scope::run},
    {"session.list", Scope::read},
    {"session.load", Scope::read},
    {"session.save", Scope::run},
    {"session.delete", Scope::run},
    {"session.branch", Scope::run},
    {"session.checkpoint_create", Scope::run},
    {"session.checkpoint_restore", Scope::run},
    {"webhook.list", Scope::read},
    {"webhook.create", Scope::webhook_admin},
    {"webhook.delete", Scope::webhook_admin},
    {"approval.get", Scope::read},
    {"approval.click", Scope::run},
    {"event.publish", Scope::event_publish},
    {"event.subscribe_list", Scope::read},
    {"event.subscribers_active", Scope::read},
    {"schedule.list", Scope::read},
    {"schedule.create", Scope::schedule_admin},
    {"schedule.delete", Scope::schedule_admin},
    {"schedule.trigger", Scope::schedule_admin},
    {"conversation.create", Scope::run},
    {"conversation.join", Scope::run},
    {"conversation.leave", Scope::run},
    {"conversation.speak", Scope::run},
    {"conversation.reply", Scope::run},
    {"conversation.agree", Scope::run},
    {"conversation.pass", Scope::run},
    {"conversation.poll", Scope::run},
    {"conversation.address", Scope::run},
    {"conversation.pushback", Scope::run},
    {"conversation.give_floor", Scope::run},
    {"conversation.next_speaker", Scope::run},
    {"conversation.get_transcript", Scope::run},
    {"conversation.resume", Scope::run},
    {"conversation.describe", Scope::read},
    {"conversation.terminate", Scope::conversation_admin},
    {"conversation.list_active", Scope::conversation_admin},
}};

// The scope that method `name` requires, or none when no method has that exact name. Linear in
// the number of methods; the method table keeps its own index for the request path.
[[nodiscard]] constexpr std::optional<Scope> method_scope(std::string_view name) noexcept {
  for (const MethodScope& method : kMethodScopes) {
    if (method.name == name) return method.scope;
  }
  return std::nullopt;
}

}  // namespace agent_runtime::server
