#pragma once

// The request handlers of webhooks: "webhook.list" (the webhooks connected extensions declared
// and the dynamic ones of the server's store), "webhook.create" and "webhook.delete" (dynamic
// webhooks only). Parameters are read leniently (a value of another JSON type counts as
// absent); every check of "webhook.create" runs before the store is written, so a refused
// request stores nothing. Errors are not retryable. Addresses are those of webhook_views.hpp.
//
// Tenants (tenant_and_name.hpp): "tenant_id" trimmed, else "default"; in multi-tenant operation
// it must be given and be the caller's organisation unless the caller holds "super_admin"; a
// listing without one shows the caller's organisation (every tenant for "super_admin").
// Declared webhooks belong to no tenant and are listed whatever the filter.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// {"webhooks": [...]}: the declared webhooks' views, by name, unless "source" is "dynamic",
// then the dynamic webhooks' views of the tenant filter in the store's order (tenant, then
// name), unless "source" is "declared". "source" of another type lists both; "tenant_id" is used
// unchanged ("" matches no dynamic webhook). Errors: PROTO_MALFORMED_MESSAGE "webhook.list:
// unknown source '{}' (expected declared | dynamic | all)"; the caller's organisation.
[[nodiscard]] agent_async::Task<MethodResult> webhook_list(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

// Stores a dynamic webhook; {"created_at", "name", "public_url", "tenant_id"}. Parameters:
// "name" (trimmed, without "/" or white space), "target" ("" counts as absent), "worker_list"
// (its texts), "response_mode" ("async"), "timeout_ms", "dedupe_header" ("" counts as absent),
// "dedupe_ttl_secs" (86400), "description", "tenant_id". Errors, in this order:
// - the object and the name (tenant_and_name.hpp);
// - WEBHOOK_CONFIG_INVALID "webhook '{}' declares both `target` and `worker_list`; exactly one
//   is allowed" {"reason": "target_and_worker_list_both_set", "webhook"}, "webhook '{}' must
//   declare either `target` or `worker_list`" {"reason": "no_target_or_worker_list",
//   "webhook"}, "webhook '{}' declares `worker_list` but the operator has set
//   webhook_ingress.allow_worker_list = false" {"webhook"};
// - PROTO_MALFORMED_MESSAGE "webhook.create: unknown response_mode '{}'";
// - WEBHOOK_CONFIG_INVALID "webhook '{}' declares timeout_ms above 9223372036854775807"
//   {"webhook"} (the stored column is signed), "webhook '{}' declares response_mode = sync but
//   no timeout_ms" {"webhook"};
// - WEBHOOK_CONFIG_INVALID "webhook '{}' declares dedupe_ttl_secs > 7 days" {"webhook"};
// - the tenant; PROTO_MALFORMED_MESSAGE "webhook.create: tenant_id '_health' is reserved for the
//   webhook listener's health probe";
// - REGISTRY_CONFLICT "Webhook '{}' is already registered as a declared webhook" {"name",
//   "source": "declared"} when a connected extension declared the name;
// - REGISTRY_CONFLICT "Webhook '{}' is already registered for tenant '{}'" {"name", "source":
//   "dynamic", "tenant_id"} when the store keeps the pair already, or failed.
[[nodiscard]] agent_async::Task<MethodResult> webhook_create(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller, const std::string& handle);

// Removes the dynamic webhook "name" (unchanged) of the tenant; {"deleted": whether one was
// removed, "name", "tenant_id"}. Errors: the object, the name, the tenant (tenant_and_name.hpp).
[[nodiscard]] agent_async::Task<MethodResult> webhook_delete(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
