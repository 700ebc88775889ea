/*
 * Implements the webhook request handlers that list, create and delete webhooks on a running
 * server. Creation reads the request through RequestParams into a DynamicWebhookSpec in stages:
 * targets, then answering mode, then dedupe settings. It then resolves the tenant and checks the
 * registry for a declared webhook of the same name, and only then asks the server's dynamic
 * webhook store to create the entry. Listing merges the registry's declared webhooks, sorted by
 * name, with the store's dynamic entries for the caller's tenant filter. Every validation failure
 * returns an unexpected FrameworkError before any store call is made.
 */
#include "server/webhook_methods.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/webhook/webhook_views.hpp"
#include "server/source_filter.hpp"
#include "server/tenant_and_name.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::WebhookResponseMode;
using webhook::DynamicWebhookEntry;
using webhook::DynamicWebhookSpec;

namespace {

// The longest replay window a webhook may keep: seven days.
constexpr std::uint64_t kMaxDedupeTtlSecs = 604800;
// Used when the request gives no dedupe_ttl_secs; 86400 seconds is one day, below the seven-day
// ceiling, so the default always passes the check in created_spec.
constexpr std::uint64_t kDefaultDedupeTtlSecs = 86400;
// The tenant whose path the webhook listener keeps for its health probe.
constexpr std::string_view kHealthTenant = "_health";

// Carries a details object, for requests that parse but describe a webhook the settings refuse.
FrameworkError webhook_invalid(std::string message, Json details) {
  return FrameworkError(FrameworkErrorCode::WebhookConfigInvalid, std::move(message)).with_details(std::move(details));
}

// Has no details; used where a value cannot be understood at all or names a reserved tenant.
FrameworkError webhook_malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

std::string quoted(const std::string& name) { return "webhook '" + name + "'"; }

// The targets of "webhook.create": one worker or team, or a worker list, as the settings allow.
std::expected<void, FrameworkError> read_targets(const RequestParams& read, const config::WebhookIngressConfig& ingress,
                                                 const std::string& name, DynamicWebhookSpec& spec) {
  // An empty "target" is treated as absent, so a request with "" and no worker list fails as
  // having neither.
  if (const auto target = read.text("target"); target && !target->empty()) spec.target = std::string(*target);
  if (const Json* workers = read.value("worker_list"); workers != nullptr && workers->is_array()) {
    for (const Json& worker : *workers) {
      // Non-string entries are skipped, so an array holding only numbers leaves worker_list empty
      // and is refused below as having no target.
      if (worker.is_string()) spec.worker_list.push_back(worker.get<std::string>());
    }
  }
  // The checks run in this order, so a request that sets both fields reports the conflict even
  // when worker lists are disabled.
  if (spec.target && !spec.worker_list.empty()) {
    return std::unexpected(
        webhook_invalid(quoted(name) + " declares both `target` and `worker_list`; exactly one is allowed",
                       Json{{"reason", "target_and_worker_list_both_set"}, {"webhook", name}}));
  }
  if (!spec.target && spec.worker_list.empty()) {
    return std::unexpected(webhook_invalid(quoted(name) + " must declare either `target` or `worker_list`",
                                          Json{{"reason", "no_target_or_worker_list"}, {"webhook", name}}));
  }
  // This is reached only with a non-empty worker_list, since one of the two must be set by now.
  if (!spec.target && !ingress.allow_worker_list) {
    return std::unexpected(webhook_invalid(
        quoted(name) + " declares `worker_list` but the operator has set webhook_ingress.allow_worker_list = false",
        Json{{"webhook", name}}));
  }
  return {};
}

// How "webhook.create" answers: the response mode and its time limit.
std::expected<void, FrameworkError> read_answering(const RequestParams& read, const std::string& name,
                                                   DynamicWebhookSpec& spec) {
  // An absent mode or "async" leaves spec.response_mode as the spec was built; only "sync" changes
  // it.
  if (const auto mode = read.text("response_mode")) {
    if (*mode == "sync") {
      spec.response_mode = WebhookResponseMode::sync;
    } else if (*mode != "async") {
      return std::unexpected(webhook_malformed("webhook.create: unknown response_mode '" + std::string(*mode) + "'"));
    }
  }
  spec.timeout_ms = read.unsigned_integer("timeout_ms");
  // The value must fit a signed 64-bit integer: 9223372036854775807 passes, and one more is
  // refused.
  if (spec.timeout_ms && *spec.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        webhook_invalid(quoted(name) + " declares timeout_ms above 9223372036854775807", Json{{"webhook", name}}));
  }
  // Only sync mode requires a time limit; async may leave timeout_ms empty.
  if (spec.response_mode == WebhookResponseMode::sync && !spec.timeout_ms) {
    return std::unexpected(
        webhook_invalid(quoted(name) + " declares response_mode = sync but no timeout_ms", Json{{"webhook", name}}));
  }
  return {};
}

// The spec "webhook.create" reads, before the tenant is resolved.
std::expected<DynamicWebhookSpec, FrameworkError> created_spec(const RequestParams& read,
                                                               const config::WebhookIngressConfig& ingress,
                                                               const std::string& name) {
  DynamicWebhookSpec spec;
  // Errors surface in a fixed order: targets before answering before dedupe, matching the order
  // documented in the header.
  if (auto targets = read_targets(read, ingress, name, spec); !targets) return std::unexpected(targets.error());
  if (auto answering = read_answering(read, name, spec); !answering) return std::unexpected(answering.error());
  if (const auto header = read.text("dedupe_header"); header && !header->empty()) spec.dedupe_header = std::string(*header);
  // The default is applied first and then capped: 604800 passes, while 604801 fails with the
  // seven-day error.
  spec.dedupe_ttl_secs = read.unsigned_integer("dedupe_ttl_secs").value_or(kDefaultDedupeTtlSecs);
  if (spec.dedupe_ttl_secs > kMaxDedupeTtlSecs) {
    return std::unexpected(webhook_invalid(quoted(name) + " declares dedupe_ttl_secs > 7 days", Json{{"webhook", name}}));
  }
  if (const auto description = read.text("description")) spec.description = std::string(*description);
  return spec;
}

// The declared webhooks' views, by name.
Json declared_views(const RuntimeServer& server) {
  std::vector<std::shared_ptr<const webhook::RegisteredWebhook>> declared = server.registry().list_webhooks();
  // Sorting by name gives a listing order that does not depend on the registry's internal order.
  std::sort(declared.begin(), declared.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  Json views = Json::array();
  for (const auto& webhook : declared) {
    std::optional<std::string> owner;
    // The owner's id is looked up only when an owning extension is recorded; otherwise the view
    // gets no owner.
    if (webhook->owning_extension) owner = server.registry().extension_id(*webhook->owning_extension);
    views.push_back(webhook::declared_to_json(server.config().webhook_ingress, *webhook, owner));
  }
  return views;
}

}  // namespace

agent_async::Task<MethodResult> webhook_list(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                             const auth::Principal& caller, const std::string& /*handle*/) {
  const RequestParams read(params);
  SourceFilter filter = SourceFilter::all;
  // Without "source" both kinds are listed; any text other than the known filters is an error.
  if (const auto source = read.text("source")) {
    auto parsed = parse_source_filter("webhook.list", *source);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    filter = *parsed;
  }
  // The tenant is resolved even for a declared-only listing, so an inadmissible tenant fails the
  // request whatever the source.
  auto tenant = caller_tenant_filter(server->config().multi_tenant, caller, read.text("tenant_id"));
  if (!tenant) co_return std::unexpected(std::move(tenant).error());

  // Declared views come first, and dynamic views are appended after them in the store's order.
  Json views = shows(filter, true) ? declared_views(*server) : Json::array();
  if (shows(filter, false)) {
    std::vector<DynamicWebhookEntry> entries = co_await server->dynamic_webhook_store()->list(std::move(*tenant));
    for (const DynamicWebhookEntry& entry : entries) {
      views.push_back(webhook::dynamic_to_json(server->config().webhook_ingress, entry));
    }
  }
  co_return Json{{"webhooks", std::move(views)}};
}

agent_async::Task<MethodResult> webhook_create(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                               const auth::Principal& caller, const std::string& /*handle*/) {
  constexpr std::string_view kMethod = "webhook.create";
  // The object and the name are checked before any field is read, so their errors come first.
  if (auto object = require_object(kMethod, params); !object) co_return std::unexpected(std::move(object).error());
  auto name = new_name(kMethod, params);
  if (!name) co_return std::unexpected(std::move(name).error());
  const RequestParams read(params);
  const config::WebhookIngressConfig& ingress = server->config().webhook_ingress;
  auto spec = created_spec(read, ingress, *name);
  if (!spec) co_return std::unexpected(std::move(spec).error());
  auto tenant = tenant_for_caller(server->config(), caller, read.value("tenant_id"));
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  // The comparison uses the resolved tenant, so a trimmed or defaulted value that equals "_health"
  // is caught too.
  if (*tenant == kHealthTenant) {
    co_return std::unexpected(
        webhook_malformed("webhook.create: tenant_id '_health' is reserved for the webhook listener's health probe"));
  }
  // Declared webhooks belong to no tenant, so their names are refused for every tenant.
  if (server->registry().get_webhook(*name)) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::RegistryConflict, "Webhook '" + *name + "' is already registered as a declared webhook")
            .with_details(Json{{"name", *name}, {"source", "declared"}}));
  }
  std::optional<DynamicWebhookEntry> created =
      co_await server->dynamic_webhook_store()->create(*tenant, *name, std::move(*spec), std::nullopt);
  // An empty result is reported as a conflict for this tenant and name pair.
  if (!created) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::RegistryConflict,
                       "Webhook '" + *name + "' is already registered for tenant '" + *tenant + "'")
            .with_details(Json{{"name", *name}, {"source", "dynamic"}, {"tenant_id", *tenant}}));
  }
  // The answer is built from the stored entry rather than the request, so the address matches what
  // the store kept.
  co_return Json{{"created_at", webhook::view_instant(created->created_at)},
                 {"name", created->name},
                 {"public_url", webhook::build_public_url(ingress, created->tenant_id, created->name)},
                 {"tenant_id", created->tenant_id}};
}

agent_async::Task<MethodResult> webhook_delete(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                               const auth::Principal& caller, const std::string& /*handle*/) {
  auto addressed = existing_name_in_tenant("webhook.delete", server->config(), caller, params);
  if (!addressed) co_return std::unexpected(std::move(addressed).error());
  // Removing a webhook that does not exist is not an error: a second delete answers "deleted":
  // false.
  const bool deleted = co_await server->dynamic_webhook_store()->remove(addressed->tenant_id, addressed->name);
  co_return Json{{"deleted", deleted}, {"name", addressed->name}, {"tenant_id", addressed->tenant_id}};
}

}  // namespace agent_runtime::server::methods
