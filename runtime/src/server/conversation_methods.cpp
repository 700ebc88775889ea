/*
 * Implements the conversation room request handlers, each a coroutine that reads its parameters,
 * settles the tenant, checks the worker identity where one is acted as, then awaits one
 * ConversationManager call and encodes its result to JSON. `read_target` gathers the object check,
 * "name", any further required texts and the tenant in one pass, and the handlers index the extra
 * texts by the order they asked for them. The five speech acts share `speech_act`, differing only
 * in method name and turn type. Every step returns at its first error, so later steps never run on
 * a rejected request.
 */
#include "server/conversation_methods.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_auth/scope.hpp"
#include "agent_proto/conversation/create_params.hpp"
#include "agent_proto/conversation/speech_request.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/auth/auth_errors.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

// The room a request names: "name" (after the object check), then the tenant. Outside the
// anonymous namespace, since coroutine frames hold it.
struct ConversationTarget {
  // Taken from "name" by `expect_string`, after the object check has passed.
  std::string name;
  // The tenant as settled by `caller_tenant`, not necessarily the raw "tenant_id" the request
  // sent.
  std::string tenant_id;
};

namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::TurnType;
using agent_proto::conversation::expect_object;
using agent_proto::conversation::expect_string;

// The tenant the request names in "tenant_id", settled for the caller.
std::expected<std::string, FrameworkError> tenant_of(const RuntimeServer& server, const auth::Principal& caller,
                                                     const Json& params) {
  // Passes the multi-tenant flag, the "tenant_id" text (or nothing when absent or not a text) and
  // the fallback "default"; which tenant results, and any refusal, comes from `caller_tenant`.
  return caller_tenant(server.config().multi_tenant, caller, RequestParams(params).text("tenant_id"), "default");
}

// Whether the request may act as `worker`: always in single-tenant operation; in multi-tenant
// operation when the calling connection registered the worker, or the caller may administer
// conversations.
std::expected<void, FrameworkError> may_act_as(const RuntimeServer& server, const auth::Principal& caller,
                                               const std::string& handle, const std::string& worker) {
  // Single-tenant operation returns before the registry is consulted, so an unregistered worker
  // name is accepted there.
  if (!server.config().multi_tenant) return {};
  // The worker's registering connection handle is compared with the calling handle. For example,
  // worker "w1" registered by handle "h2" and called from "h1" falls through to the scope check.
  if (server.registry().get_worker_provider(worker) == handle) return {};
  if (Scope::satisfies(caller.scope, Scope::conversation_admin)) return {};
  // The denial names `conversation_admin` as the missing scope even when the real problem is an
  // unregistered or foreign worker.
  return std::unexpected(auth::authorization_denied(Scope::conversation_admin, caller.scope));
}

// Reads the object, "name", the further required texts `more` (in order, into `texts`), then the
// tenant.
std::expected<ConversationTarget, FrameworkError> read_target(const RuntimeServer& server, const auth::Principal& caller,
                                                      const Json& params, std::string_view method,
                                                      std::initializer_list<std::string_view> more,
                                                      std::vector<std::string>& texts) {
  // Checks run in a fixed order and stop at the first failure. A request missing both "name" and
  // "worker" therefore reports only "name".
  auto object = expect_object(params, method);
  if (!object) return std::unexpected(std::move(object).error());
  auto name = expect_string(params, "name", method);
  if (!name) return std::unexpected(std::move(name).error());
  // Each key in `more` is appended to `texts` in order, so callers read `texts[0]`, `texts[1]` by
  // the position of the key. `texts` is appended to, not cleared, so it must start empty for those
  // indexes to hold.
  for (const auto key : more) {
    auto text = expect_string(params, key, method);
    if (!text) return std::unexpected(std::move(text).error());
    texts.push_back(std::move(*text));
  }
  // The tenant is settled last, so a malformed required text is reported before any tenant
  // refusal.
  auto tenant = tenant_of(server, caller, params);
  if (!tenant) return std::unexpected(std::move(tenant).error());
  return ConversationTarget{std::move(*name), std::move(*tenant)};
}

// The form for requests with no required text beyond "name"; the scratch vector stays empty.
std::expected<ConversationTarget, FrameworkError> read_target(const RuntimeServer& server, const auth::Principal& caller,
                                                      const Json& params, std::string_view method) {
  std::vector<std::string> none;
  return read_target(server, caller, params, method, {}, none);
}

// Every speech refusal shares the ConversationConfigInvalid code and differs only in its message.
FrameworkError speech_check_failed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid, std::move(message));
}

// The check of a speech act before it is recorded, or none.
std::optional<FrameworkError> speech_refusal(TurnType turn_type, const agent_proto::conversation::SpeechRequest& request) {
  // Only presence is checked here: a non-empty addressee list or a set `in_reply_to`. Whether the
  // referenced turn exists is left to `record_turn`. Turn types not listed, such as speak, pass
  // with no check.
  switch (turn_type) {
    case TurnType::address:
      if (request.addressees.empty()) return speech_check_failed("address requires at least one addressee");
      break;
    case TurnType::reply:
      if (!request.in_reply_to) return speech_check_failed("reply requires in_reply_to");
      break;
    case TurnType::pushback:
      if (!request.in_reply_to) return speech_check_failed("pushback requires in_reply_to");
      break;
    case TurnType::agree:
      if (!request.in_reply_to) return speech_check_failed("agree requires in_reply_to");
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Shared path of the speech acts: parse, per-type refusal, tenant, identity of `sender`, then
// record. The refusal comes before the tenant, so a reply without `in_reply_to` fails the same way
// whatever tenant it names.
agent_async::Task<MethodResult> speech_act(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                           const auth::Principal& caller, const std::string& handle,
                                           std::string_view method, TurnType turn_type) {
  auto request = agent_proto::conversation::parse_speech(params, method);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto refused = speech_refusal(turn_type, *request)) co_return std::unexpected(std::move(*refused));
  auto tenant = tenant_of(*server, caller, params);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  // The settled tenant replaces whatever tenant `parse_speech` left in the request before it is
  // recorded.
  request->tenant_id = std::move(*tenant);
  auto allowed = may_act_as(*server, caller, handle, request->sender);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  // The request is moved into `record_turn`, so nothing in it may be read after this line.
  auto turn = co_await server->conversations()->record_turn(std::move(*request), turn_type);
  if (!turn) co_return std::unexpected(std::move(turn).error());
  co_return agent_proto::encoding::to_json(*turn);
}

// `value` when it is a JSON integer of at least 0; 0 otherwise (absent, negative, fractional,
// not a number).
std::uint64_t whole_number_or_zero(const Json* value) {
  // A missing key gives 0, the same as an explicit 0.
  if (value == nullptr) return 0;
  // Values such as 7 stored as unsigned are returned as is.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Signed integers pass only when non-negative: -3 gives 0. A float such as 2.5 is not an integer
  // to the library, so it also gives 0, as do strings and booleans.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

// The answer shared by join and leave; it echoes the request's name and worker, not state read
// back from the room.
Json worker_answer(const std::string& name, const std::string& worker) {
  Json answer = Json::object();
  answer["name"] = name;
  answer["worker"] = worker;
  return answer;
}

}  // namespace

agent_async::Task<MethodResult> conversation_create(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                    const auth::Principal& caller, const std::string& /*handle*/) {
  const auto& manager = server->conversations();
  // The manager's wall clock is read once and passed to the reader as the room's "now", so
  // defaults derived from the time use the server's clock and not the caller's.
  auto config = agent_proto::conversation::read_create_params(params, manager->clock().wall_now());
  if (!config) co_return std::unexpected(std::move(config).error());
  // Read after the configuration, so configuration errors are reported before tenant refusals.
  auto tenant = tenant_of(*server, caller, params);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  // Overwrites any tenant the configuration reader set, so the stored room always carries the
  // settled tenant.
  config->tenant_id = std::move(*tenant);
  auto created = co_await manager->create(std::move(*config));
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return agent_proto::encoding::to_json(*created);
}

agent_async::Task<MethodResult> conversation_join(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                  const auth::Principal& caller, const std::string& handle) {
  std::vector<std::string> texts;
  auto target = read_target(*server, caller, params, "conversation.join", {"worker"}, texts);
  if (!target) co_return std::unexpected(std::move(target).error());
  // `texts[0]` is "worker"; the identity check applies to the worker joining, not to the room.
  auto allowed = may_act_as(*server, caller, handle, texts[0]);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  auto joined = co_await server->conversations()->join(target->tenant_id, target->name, texts[0]);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  co_return worker_answer(target->name, texts[0]);
}

agent_async::Task<MethodResult> conversation_leave(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                   const auth::Principal& caller, const std::string& handle) {
  std::vector<std::string> texts;
  auto target = read_target(*server, caller, params, "conversation.leave", {"worker"}, texts);
  if (!target) co_return std::unexpected(std::move(target).error());
  // Same identity rule as join: a connection can only remove a worker it registered unless the
  // caller has the admin scope.
  auto allowed = may_act_as(*server, caller, handle, texts[0]);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  auto left = co_await server->conversations()->leave(target->tenant_id, target->name, texts[0]);
  if (!left) co_return std::unexpected(std::move(left).error());
  co_return worker_answer(target->name, texts[0]);
}

agent_async::Task<MethodResult> conversation_speak(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                   const auth::Principal& caller, const std::string& handle) {
  // The method name is passed through so parse errors name the method the client actually called.
  co_return co_await speech_act(std::move(server), params, caller, handle, "conversation.speak", TurnType::speak);
}

agent_async::Task<MethodResult> conversation_address(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                     const auth::Principal& caller, const std::string& handle) {
  co_return co_await speech_act(std::move(server), params, caller, handle, "conversation.address",
                                TurnType::address);
}

agent_async::Task<MethodResult> conversation_reply(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                   const auth::Principal& caller, const std::string& handle) {
  co_return co_await speech_act(std::move(server), params, caller, handle, "conversation.reply", TurnType::reply);
}

agent_async::Task<MethodResult> conversation_pushback(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                      const auth::Principal& caller, const std::string& handle) {
  co_return co_await speech_act(std::move(server), params, caller, handle, "conversation.pushback",
                                TurnType::pushback);
}

agent_async::Task<MethodResult> conversation_agree(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                   const auth::Principal& caller, const std::string& handle) {
  co_return co_await speech_act(std::move(server), params, caller, handle, "conversation.agree", TurnType::agree);
}

agent_async::Task<MethodResult> conversation_pass(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                  const auth::Principal& caller, const std::string& handle) {
  std::vector<std::string> texts;
  auto target = read_target(*server, caller, params, "conversation.pass", {"sender"}, texts);
  if (!target) co_return std::unexpected(std::move(target).error());
  const RequestParams read(params);
  std::optional<std::string> reason;
  // "reason" is kept only when it is a text; any other JSON type is treated as absent rather than
  // refused.
  if (const auto text = read.text("reason")) reason = std::string(*text);
  const Json* final_value = read.value("final");
  // Only a real JSON `true` sets final; "true" as a string or 1 gives false.
  const bool final = final_value != nullptr && final_value->is_boolean() && final_value->get<bool>();
  // The identity check runs after the optional keys are read; those reads never fail, so the order
  // does not change which error is reported.
  auto allowed = may_act_as(*server, caller, handle, texts[0]);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  // The target and sender are moved because nothing reads them after this call.
  auto turn = co_await server->conversations()->pass_turn(std::move(target->tenant_id), std::move(target->name),
                                                          std::move(texts[0]), std::move(reason), final);
  if (!turn) co_return std::unexpected(std::move(turn).error());
  co_return agent_proto::encoding::to_json(*turn);
}

agent_async::Task<MethodResult> conversation_give_floor(std::shared_ptr<const RuntimeServer> server,
                                                        const Json& params, const auth::Principal& caller,
                                                        const std::string& handle) {
  std::vector<std::string> texts;
  // `texts[0]` is "target" and `texts[1]` is "caller". This "caller" parameter is a worker name,
  // distinct from the authenticated `caller` principal.
  auto target = read_target(*server, caller, params, "conversation.give_floor", {"target", "caller"}, texts);
  if (!target) co_return std::unexpected(std::move(target).error());
  // Identity is checked for the worker handing over the floor, not for the one receiving it.
  auto allowed = may_act_as(*server, caller, handle, texts[1]);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  auto given = co_await server->conversations()->give_floor(target->tenant_id, target->name, texts[0], texts[1]);
  if (!given) co_return std::unexpected(std::move(given).error());
  Json answer = Json::object();
  answer["name"] = target->name;
  answer["target"] = texts[0];
  answer["caller"] = texts[1];
  co_return answer;
}

agent_async::Task<MethodResult> conversation_next_speaker(std::shared_ptr<const RuntimeServer> server,
                                                          const Json& params, const auth::Principal& caller,
                                                          const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.next_speaker");
  if (!target) co_return std::unexpected(std::move(target).error());
  auto next = co_await server->conversations()->next_speaker_of(target->tenant_id, target->name);
  if (!next) co_return std::unexpected(std::move(next).error());
  Json answer = Json::object();
  answer["name"] = target->name;
  // `next` is an expected holding an optional name: a room with no next speaker answers null
  // rather than an error.
  answer["next_speaker"] = *next ? Json(**next) : Json(nullptr);
  co_return answer;
}

agent_async::Task<MethodResult> conversation_poll(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                  const auth::Principal& caller, const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.poll");
  if (!target) co_return std::unexpected(std::move(target).error());
  const std::uint64_t since = whole_number_or_zero(RequestParams(params).value("since"));
  const auto& manager = server->conversations();
  // The termination check runs first, so `poll` sees the room after any closing the check applies.
  // The target is read by reference here and moved only into `poll`.
  auto checked = co_await manager->check_termination(target->tenant_id, target->name);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto polled = co_await manager->poll(std::move(target->tenant_id), std::move(target->name), since);
  if (!polled) co_return std::unexpected(std::move(polled).error());
  co_return agent_proto::encoding::to_json(*polled);
}

agent_async::Task<MethodResult> conversation_get_transcript(std::shared_ptr<const RuntimeServer> server,
                                                            const Json& params, const auth::Principal& caller,
                                                            const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.get_transcript");
  if (!target) co_return std::unexpected(std::move(target).error());
  // Unlike poll and describe, the transcript is read without running the termination check first.
  auto transcript = co_await server->conversations()->get_transcript(target->tenant_id, target->name);
  if (!transcript) co_return std::unexpected(std::move(transcript).error());
  co_return agent_proto::encoding::to_json(*transcript);
}

agent_async::Task<MethodResult> conversation_describe(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                      const auth::Principal& caller, const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.describe");
  if (!target) co_return std::unexpected(std::move(target).error());
  const auto& manager = server->conversations();
  auto checked = co_await manager->check_termination(target->tenant_id, target->name);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto description = co_await manager->describe(std::move(target->tenant_id), std::move(target->name));
  if (!description) co_return std::unexpected(std::move(description).error());
  co_return agent_proto::encoding::to_json(*description);
}

agent_async::Task<MethodResult> conversation_list_active(std::shared_ptr<const RuntimeServer> server,
                                                         const Json& params, const auth::Principal& caller,
                                                         const std::string& /*handle*/) {
  // Does not use `read_target`, so there is no object check and no "name"; a non-object parameter
  // simply yields no "tenant_id" text.
  auto filter = caller_tenant_filter(server->config().multi_tenant, caller, RequestParams(params).text("tenant_id"));
  if (!filter) co_return std::unexpected(std::move(filter).error());
  // `list_active` yields descriptors directly, with no error path, so only the tenant filter can
  // fail this request.
  auto descriptors = co_await server->conversations()->list_active(std::move(*filter));
  Json answer = Json::object();
  answer["conversations"] = agent_proto::encoding::to_json(descriptors);
  co_return answer;
}

agent_async::Task<MethodResult> conversation_terminate(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                       const auth::Principal& caller, const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.terminate");
  if (!target) co_return std::unexpected(std::move(target).error());
  // Default when "reason" is absent or not a text.
  agent_proto::TerminationReason reason = agent_proto::TerminationReason::manual;
  if (const auto text = RequestParams(params).text("reason")) {
    // An unknown text such as "timeout_typo" makes `enum_from_text` yield nothing, and `value_or`
    // keeps manual.
    reason = agent_proto::encoding::enum_from_text<agent_proto::TerminationReason>(*text).value_or(reason);
  }
  auto closed = co_await server->conversations()->terminate(target->tenant_id, target->name, reason);
  if (!closed) co_return std::unexpected(std::move(closed).error());
  Json answer = Json::object();
  answer["name"] = target->name;
  // Echoes the reason requested, which may differ from the reason the room is stored with.
  answer["reason"] = std::string(agent_proto::encoding::text_of(reason));
  co_return answer;
}

}  // namespace agent_runtime::server::methods

namespace agent_runtime::server::methods {

// Neither the worker identity check nor the termination check is run. Only the target and "since"
// are read before the manager's `resume`.
agent_async::Task<MethodResult> conversation_resume(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                    const auth::Principal& caller, const std::string& /*handle*/) {
  auto target = read_target(*server, caller, params, "conversation.resume");
  if (!target) co_return std::unexpected(std::move(target).error());
  // Read the same way as poll's cursor: anything other than a non-negative integer becomes 0.
  const std::uint64_t since = whole_number_or_zero(RequestParams(params).value("since"));
  auto resumed = co_await server->conversations()->resume(std::move(target->tenant_id), std::move(target->name), since);
  if (!resumed) co_return std::unexpected(std::move(resumed).error());
  co_return agent_proto::encoding::to_json(*resumed);
}

}  // namespace agent_runtime::server::methods
