// The rows of the runtime's method table: every request method that has a handler. A method
// of the scope data without a row here is answered as unknown.

#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/approval_methods.hpp"
#include "server/context_methods.hpp"
#include "server/conversation_methods.hpp"
#include "server/event_methods.hpp"
#include "server/llm_methods.hpp"
#include "server/provider_methods.hpp"
#include "server/registry_methods.hpp"
#include "server/resume_methods.hpp"
#include "server/schedule_methods.hpp"
#include "server/session_methods.hpp"
#include "server/skill_methods.hpp"
#include "server/status_methods.hpp"
#include "server/stream_methods.hpp"
#include "server/tool_methods.hpp"
#include "server/webhook_methods.hpp"
#include "server/workflow_methods.hpp"
#include "server/workflow_stream_methods.hpp"

namespace agent_runtime::server {

namespace {

// Each row binds the method name a request carries to the coroutine that answers it; the handlers
// come from the method headers included above, so a new method needs its handler there and a row
// here. The array sits in an anonymous namespace and is constexpr, so it is fixed at compile time
// and only the table built below in this file reads it. The session handlers keep their handle_
// names as they stand.
constexpr std::array kBuiltinRows{
    MethodRow{"budget.query", methods::budget_query},
    MethodRow{"runtime.status", methods::runtime_status},
    MethodRow{"registry.query", methods::registry_query},
    MethodRow{"registry.describe_tool", methods::registry_describe_tool},
    MethodRow{"registry.describe_worker", methods::registry_describe_worker},
    MethodRow{"registry.check_team_health", methods::registry_check_team_health},
    MethodRow{"registry.team_visualize", methods::registry_team_visualize},
    MethodRow{"provider.list_providers", methods::provider_list_providers},
    MethodRow{"provider.list_models", methods::provider_list_models},
    MethodRow{"provider.get_model", methods::provider_get_model},
    MethodRow{"approval.get", methods::approval_get},
    MethodRow{"approval.click", methods::approval_click},
    MethodRow{"workflow.run", methods::workflow_run},
    MethodRow{"workflow.cancel", methods::workflow_cancel},
    MethodRow{"workflow.run_stream", methods::workflow_run_stream},
    MethodRow{"worker.dispatch", methods::worker_dispatch},
    MethodRow{"tool.call", methods::tool_call},
    MethodRow{"workflow.resume", methods::workflow_resume},
    MethodRow{"skill.list", methods::skill_list},
    MethodRow{"skill.load", methods::skill_load},
    MethodRow{"skill.search", methods::skill_search},
    MethodRow{"skill.install", methods::skill_install},
    MethodRow{"skill.validate", methods::skill_validate},
    MethodRow{"llm.complete", methods::llm_complete},
    MethodRow{"llm.stream", methods::llm_stream},
    MethodRow{"context.gather", methods::context_gather},
    MethodRow{"context.notify_mutation", methods::context_notify_mutation},
    MethodRow{"context.notify_compaction", methods::context_notify_compaction},
    MethodRow{"stream.subscribe", methods::stream_subscribe},
    MethodRow{"session.list", methods::handle_session_list},
    MethodRow{"session.load", methods::handle_session_load},
    MethodRow{"session.save", methods::handle_session_save},
    MethodRow{"session.delete", methods::handle_session_delete},
    MethodRow{"session.branch", methods::handle_session_branch},
    MethodRow{"session.checkpoint_create", methods::handle_session_checkpoint_create},
    MethodRow{"session.checkpoint_restore", methods::handle_session_checkpoint_restore},
    MethodRow{"conversation.create", methods::conversation_create},
    MethodRow{"conversation.join", methods::conversation_join},
    MethodRow{"conversation.leave", methods::conversation_leave},
    MethodRow{"conversation.speak", methods::conversation_speak},
    MethodRow{"conversation.address", methods::conversation_address},
    MethodRow{"conversation.reply", methods::conversation_reply},
    MethodRow{"conversation.pushback", methods::conversation_pushback},
    MethodRow{"conversation.agree", methods::conversation_agree},
    MethodRow{"conversation.pass", methods::conversation_pass},
    MethodRow{"conversation.give_floor", methods::conversation_give_floor},
    MethodRow{"conversation.next_speaker", methods::conversation_next_speaker},
    MethodRow{"conversation.poll", methods::conversation_poll},
    MethodRow{"conversation.get_transcript", methods::conversation_get_transcript},
    MethodRow{"conversation.describe", methods::conversation_describe},
    MethodRow{"conversation.list_active", methods::conversation_list_active},
    MethodRow{"conversation.terminate", methods::conversation_terminate},
    MethodRow{"conversation.resume", methods::conversation_resume},
    MethodRow{"schedule.list", methods::schedule_list},
    MethodRow{"schedule.create", methods::schedule_create},
    MethodRow{"schedule.delete", methods::schedule_delete},
    MethodRow{"schedule.trigger", methods::schedule_trigger},
    MethodRow{"webhook.list", methods::webhook_list},
    MethodRow{"webhook.create", methods::webhook_create},
    MethodRow{"webhook.delete", methods::webhook_delete},
    MethodRow{"event.publish", methods::event_publish},
    MethodRow{"event.subscribe_list", methods::event_subscribe_list},
    MethodRow{"event.subscribers_active", methods::event_subscribers_active},
};

}  // namespace

// Builds the table from the rows on the first call only: a function-local static is initialised
// once, and C++ makes that initialisation thread-safe, so concurrent first requests still share
// one table. Every later call returns a reference to that same object, which lives until the
// program ends.
const MethodTable& builtin_method_table() {
  static const MethodTable table(kBuiltinRows);
  return table;
}

// Answers one request arriving on the connection `handle` by passing it, the built-in table and
// the server's principal table to dispatch_request, and returns that result unchanged; this is the
// one place where the table and the principals are joined for a request.
agent_async::Task<MethodResult> handle_request(std::shared_ptr<const RuntimeServer> server, const std::string& handle,
                                               const agent_proto::RequestMsg& request) {
  // The principal table is fetched in its own statement because the call below moves `server` into
  // dispatch_request's parameter; reading it inside the same argument list would depend on an
  // unspecified evaluation order and could meet an already emptied pointer.
  const PrincipalTable& principals = server->principals();
  // `handle` and `request` are references held across the await, so the caller must keep both
  // alive until this task finishes; the server stays alive through the pointer the dispatch now
  // owns.
  co_return co_await dispatch_request(builtin_method_table(), principals, std::move(server), handle, request);
}

}  // namespace agent_runtime::server
