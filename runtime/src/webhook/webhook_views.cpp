#include "agent_runtime/webhook/webhook_views.hpp"

#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::webhook {

using agent_proto::Json;

namespace {

// Any byte outside the path-segment characters is percent-encoded, so a name holding "/" or a
// blank stays one segment: "a b/c" becomes "a%20b%2Fc".
std::string segment(std::string_view text) { return boost::urls::encode(text, boost::urls::pchars); }

// An empty optional becomes JSON null, so the key is present in every view.
template <class T>
Json or_null(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

// The keys both views share: what a delivery runs and how it is answered.
Json delivery_keys(const std::optional<std::string>& target, const std::vector<std::string>& worker_list,
                   agent_proto::WebhookResponseMode response_mode, const std::optional<std::uint64_t>& timeout_ms,
                   const std::optional<std::string>& dedupe_header, std::uint64_t dedupe_ttl_secs,
                   const std::optional<std::string>& description) {
  return Json{{"target", or_null(target)},
              {"worker_list", worker_list},
              {"response_mode", agent_proto::encoding::text_of(response_mode)},
              {"timeout_ms", or_null(timeout_ms)},
              {"dedupe_header", or_null(dedupe_header)},
              {"dedupe_ttl_secs", dedupe_ttl_secs},
              {"description", or_null(description)}};
}

}  // namespace

std::string public_base(const config::WebhookIngressConfig& ingress) {
  // Trailing slashes are all dropped, so a base ending "//" still joins "/webhooks/" with a single
  // slash; a base of slashes alone becomes empty.
  std::string base = ingress.public_url ? *ingress.public_url : "http://" + ingress.bind_addr();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string build_public_url(const config::WebhookIngressConfig& ingress, std::string_view tenant_id,
                             std::string_view name) {
  return public_base(ingress) + "/webhooks/" + segment(tenant_id) + "/" + segment(name);
}

Json declared_to_json(const config::WebhookIngressConfig& ingress, const RegisteredWebhook& webhook,
                      const std::optional<std::string>& owning_extension_id) {
  Json view = delivery_keys(webhook.target, webhook.worker_list, webhook.response_mode, webhook.timeout_ms,
                            webhook.dedupe_header, webhook.dedupe_ttl_secs, webhook.description);
  view["name"] = webhook.name;
  view["source"] = "declared";
  view["owning_extension"] = or_null(owning_extension_id);
  // No tenant segment: this matches the POST /webhooks/:name route that serves calls by name
  // alone.
  view["public_url"] = public_base(ingress) + "/webhooks/" + segment(webhook.name);
  return view;
}

Json dynamic_to_json(const config::WebhookIngressConfig& ingress, const DynamicWebhookEntry& entry) {
  const DynamicWebhookSpec& spec = entry.spec;
  Json view = delivery_keys(spec.target, spec.worker_list, spec.response_mode, spec.timeout_ms, spec.dedupe_header,
                            spec.dedupe_ttl_secs, spec.description);
  view["name"] = entry.name;
  view["source"] = "dynamic";
  view["tenant_id"] = entry.tenant_id;
  view["created_at"] = view_instant(entry.created_at);
  // Null until the webhook has fired once.
  view["last_fired_at"] = entry.last_fired_at ? Json(view_instant(*entry.last_fired_at)) : Json(nullptr);
  view["created_by_api_key_id"] = or_null(entry.created_by_api_key_id);
  view["public_url"] = build_public_url(ingress, entry.tenant_id, entry.name);
  return view;
}

// Every time in a view goes through this one format, so created_at and last_fired_at read alike.
std::string view_instant(agent_proto::time::Timestamp instant) {
  return agent_proto::time::format_rfc3339(instant, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

}  // namespace agent_runtime::webhook
