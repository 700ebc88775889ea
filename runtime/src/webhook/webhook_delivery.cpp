// One call of a webhook route: lookup, body, signature, replay check, the run and its answer.
// The signature check and the reading of a large body run on the CPU pool.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_async/one_shot_impl.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_crypto/mac.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/http/form_query.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"

namespace agent_runtime::webhook {

using agent_proto::Json;
using http::HttpRequest;
using http::HttpResponse;

// Named, not anonymous: `handle_webhook`'s frame, of external linkage, holds a Call.
namespace webhook_delivery_detail {

// The metric label of a call whose name no webhook has: outside callers cannot add series.
constexpr std::string_view kUnknownLabel = "_unknown";
constexpr std::string_view kWebhookDeliveryLogTarget = "agent_runtime::webhook::server";

HttpResponse dispatch_failed(std::string reason) {
  return json_answer(500, Json{{"code", "WebhookDispatchFailed"}, {"error", "dispatch_failed"}, {"reason", std::move(reason)}});
}

// A header value the call may carry on: TAB and the visible ASCII bytes and the blank only.
bool is_plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// A header name as HTTP allows it: one or more token characters.
bool is_header_name(std::string_view name) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenMarks.find(c) != std::string_view::npos;
  });
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// "headers": each plain value by its lower-case name, the last one of a name winning.
Json headers_object(const HttpRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    if (is_plain_value(value)) headers[lower_ascii(name)] = value;
  }
  return headers;
}

// "query": the form pairs of the query, the last one of a name winning.
Json query_object(const HttpRequest& request) {
  Json query = Json::object();
  if (const auto text = request.query()) {
    for (auto& [name, value] : http::read_form_pairs(*text)) query[std::move(name)] = std::move(value);
  }
  return query;
}

// The idempotency value of the call: the first value of the webhook's replay header, when the
// header name is one and the value is plain.
std::optional<std::string> idempotency_value(const RegisteredWebhook& webhook, const HttpRequest& request) {
  if (!webhook.dedupe_header || !is_header_name(*webhook.dedupe_header)) return std::nullopt;
  const auto value = request.header(*webhook.dedupe_header);
  if (!value || !is_plain_value(*value)) return std::nullopt;
  return std::string(*value);
}

// The replay memory's scope of a webhook: the webhook found, not the path's name, so that one
// tenant's calls cannot drop another's. The tenant's length keeps every pair apart.
std::string replay_scope(const RegisteredWebhook& webhook) {
  if (webhook.source == WebhookSource::declared || !webhook.tenant_id) return "declared:" + webhook.name;
  return "dynamic:" + std::to_string(webhook.tenant_id->size()) + ":" + *webhook.tenant_id + ":" + webhook.name;
}

// Whether `header` is "sha256=" and the hexadecimal HMAC-SHA256 of `body` under `secret`.
bool signature_matches(const agent_crypto::secret::Secret& secret, std::string_view body,
                       std::optional<std::string_view> header) {
  if (!header || !header->starts_with(kSignaturePrefix)) return false;
  const std::string_view hex = header->substr(kSignaturePrefix.size());
  std::array<std::uint8_t, 32> presented{};
  if (hex.size() != presented.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    presented[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return agent_crypto::mac::hmac_sha256_matches(secret.expose(), body, presented);
}

// A body checked against the call's signature and read: "body", the text when it is UTF-8, and
// "body_json", its JSON value when it is one document within the reader's nesting bound. A body
// whose signature does not match is not read.
struct CheckedBody {
  bool signature_matches = true;
  Json text;
  Json json;
};

// `body` checked against `signature` under `secret` (none: calls are not signed) and read.
CheckedBody check_body(const agent_crypto::secret::Secret* secret, std::string body,
                       std::optional<std::string_view> signature) {
  CheckedBody checked;
  if (secret != nullptr && !signature_matches(*secret, body, signature)) {
    checked.signature_matches = false;
    return checked;
  }
  if (!agent_proto::text::is_valid_utf8(body)) return checked;
  auto parsed = agent_proto::json::parse(body);
  checked.json = parsed ? std::move(*parsed) : Json(nullptr);
  checked.text = Json(std::move(body));
  return checked;
}

// `check_body` in place for a body of up to `kInlineBodyBytes`, on `cpu` for a longer one (in
// place as well without a pool). `signature` must stay alive until it completes.
agent_async::Task<CheckedBody> checked_body(std::shared_ptr<agent_async::BlockingPool> cpu,
                                            std::shared_ptr<const agent_crypto::secret::Secret> secret,
                                            std::string body, std::optional<std::string_view> signature) {
  if (!cpu || body.size() <= kInlineBodyBytes) co_return check_body(secret.get(), std::move(body), signature);
  CheckedBody checked;
  std::function<void()> check = [&] { checked = check_body(secret.get(), std::move(body), signature); };
  co_await cpu->run(std::move(check));
  co_return checked;
}

// The webhook of the route: by tenant and name, or by name alone.
agent_async::Task<std::shared_ptr<const RegisteredWebhook>> lookup(WebhookDispatch& dispatch,
                                                                   std::optional<std::string> tenant,
                                                                   std::string name) {
  if (tenant) co_return co_await dispatch.lookup_for_tenant(std::move(*tenant), std::move(name));
  co_return co_await dispatch.lookup(std::move(name));
}

Json value_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// What a sync call's wait ended with.
struct SyncEnd {
  std::optional<DeliveryOutcome> outcome;  // none: the slot closed without one
  bool timed_out = false;
};

// Waits for `completion` until `deadline` on `clock`.
agent_async::Task<SyncEnd> wait_for_outcome(std::shared_ptr<agent_async::OneShot<DeliveryOutcome>> completion,
                                            std::shared_ptr<const agent_async::Clock> clock,
                                            agent_async::WallTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = co_await (completion->wait_cancellable() || clock->wait_until(deadline));
  SyncEnd end;
  if (ended.index() == 1) {
    // The clock may have won the race against an outcome that arrived at the same moment.
    auto late = completion->try_wait();
    if (late && *late) {
      end.outcome = std::move(**late);
      co_return end;
    }
    end.timed_out = true;
    co_return end;
  }
  auto& result = std::get<0>(ended);
  if (result) end.outcome = std::move(*result);
  co_return end;
}

}  // namespace webhook_delivery_detail

namespace detail = webhook_delivery_detail;

agent_async::Task<HttpResponse> handle_webhook(WebhookServerState state, std::optional<std::string> tenant,
                                               std::string name, HttpRequest request) {
  WebhookDispatch& dispatch = *state.dispatch;
  const config::WebhookIngressConfig& config = *state.config;
  const std::shared_ptr<const RegisteredWebhook> webhook = co_await detail::lookup(dispatch, tenant, name);
  if (!webhook) {
    dispatch.metric_received(detail::kUnknownLabel);
    dispatch.metric_rejected(detail::kUnknownLabel, "unknown_webhook");
    co_return json_answer(
        404, Json{{"code", "RegistryNotFound"}, {"details", Json{{"webhook", name}}}, {"error", "unknown_webhook"}});
  }
  dispatch.metric_received(name);
  // The organisation the webhook's events belong to: its own tenant, never the one the route names
  // (a declared webhook answers under any tenant and belongs to none).
  const std::string owner = webhook->tenant_id.value_or(std::string());

  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(config.max_body_bytes, std::numeric_limits<std::size_t>::max()));
  http::BodyResult body = co_await request.read_body(limit);
  if (!body) {
    dispatch.metric_rejected(name, "body_too_large");
    agent_log::warn(detail::kWebhookDeliveryLogTarget, "webhook body read failed",
                    {{"err", http::to_text(body.error())}, {"webhook", name}});
    co_return json_answer(413, Json{{"error", "body_too_large"}, {"max_body_bytes", config.max_body_bytes}});
  }
  detail::CheckedBody checked =
      co_await detail::checked_body(state.cpu, state.secret, std::move(*body), request.header(kSignatureHeader));
  if (!checked.signature_matches) {
    dispatch.metric_rejected(name, "invalid_signature");
    co_return json_answer(401, Json{{"error", "invalid_signature"}});
  }

  const std::optional<std::string> value = detail::idempotency_value(*webhook, request);
  const std::string scope = detail::replay_scope(*webhook);
  if (value) {
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(webhook->dedupe_ttl_secs, std::numeric_limits<std::int64_t>::max())));
    const bool replay = co_await state.dedupe->check_and_record(scope, *value, window);
    if (replay) {
      Json dropped{{"idempotency_value", *value}, {"webhook", name}};
      co_await dispatch.emit_event(agent_proto::EventCategory::webhook, "webhook_replay_dropped", owner, std::move(dropped));
      dispatch.metric_rejected(name, "replay");
      co_return json_answer(200, Json{{"idempotency_value", *value}, {"status", "duplicate"}, {"webhook", name}});
    }
  }

  const std::string path = agent_proto::text::to_utf8_lossy(request.path().empty() ? "/" : request.path());
  Json received{{"idempotency_value", detail::value_or_null(value)},
                {"method", request.method},
                {"path", path},
                {"webhook", name}};
  co_await dispatch.emit_event(agent_proto::EventCategory::webhook, "webhook_received", owner, std::move(received));

  Json input{{"body", std::move(checked.text)},
             {"body_json", std::move(checked.json)},
             {"headers", detail::headers_object(request)},
             {"method", request.method},
             {"path", path},
             {"query", detail::query_object(request)}};
  auto handle = co_await dispatch.submit_detached(webhook, std::move(input));
  if (!handle) {
    dispatch.metric_rejected(name, "dispatch_failed");
    // The sender's retry of a call that never ran must run, not be refused as a replay.
    if (value) co_await state.dedupe->forget(scope, *value);
    co_return detail::dispatch_failed(std::move(handle).error());
  }
  const std::string dag_id = (*handle)->dag_id();

  if (webhook->response_mode == agent_proto::WebhookResponseMode::async) {
    Json dispatched{{"dag_id", dag_id},
                    {"idempotency_value", detail::value_or_null(value)},
                    {"response_mode", "async"},
                    {"webhook", name}};
    co_await dispatch.emit_event(agent_proto::EventCategory::webhook, "webhook_dispatched", owner, std::move(dispatched));
    co_return json_answer(202, Json{{"dag_id", dag_id}, {"status", "queued"}, {"webhook", name}});
  }

  const std::uint64_t limit_ms = webhook->timeout_ms.value_or(config.max_sync_timeout_ms);
  const std::uint64_t wait_ms = std::min(limit_ms, config.max_sync_timeout_ms);
  auto completion = (*handle)->take_completion();
  if (!completion) co_return detail::dispatch_failed("completion channel already taken");
  const agent_async::WallTime deadline = state.clock->wall_now() + agent_async::timer_ms(wait_ms);
  detail::SyncEnd end = co_await detail::wait_for_outcome(std::move(completion), state.clock, deadline);
  if (end.timed_out) {
    Json partial{{"reason", "sync_timeout_exceeded"}, {"status", "timed_out"}, {"timeout_ms", limit_ms}};
    co_return json_answer(504, Json{{"dag_id", dag_id},
                                            {"partial", std::move(partial)},
                                            {"status", "timed_out"},
                                            {"timeout_ms", limit_ms},
                                            {"webhook", name}});
  }
  if (end.outcome && *end.outcome) {
    Json dispatched{{"dag_id", dag_id},
                    {"idempotency_value", detail::value_or_null(value)},
                    {"outcome", "completed"},
                    {"response_mode", "sync"},
                    {"webhook", name}};
    co_await dispatch.emit_event(agent_proto::EventCategory::webhook, "webhook_dispatched", owner, std::move(dispatched));
    co_return json_answer(
        200, Json{{"dag_id", dag_id}, {"result", std::move(**end.outcome)}, {"status", "completed"}, {"webhook", name}});
  }
  dispatch.metric_rejected(name, "dispatch_failed");
  if (value) co_await state.dedupe->forget(scope, *value);
  if (!end.outcome) co_return detail::dispatch_failed("submission task ended without result");
  co_return detail::dispatch_failed(std::move(end.outcome->error()));
}

}  // namespace agent_runtime::webhook
