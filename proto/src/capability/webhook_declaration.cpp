/*
 * Describes WebhookDeclaration to the record codec and instantiates the codec here. worker_list is
 * marked both defaulted and omit_if_empty, response_mode and dedupe_ttl_secs are marked only
 * defaulted, and name, target, timeout_ms, dedupe_header and description carry no mark.
 */
#include "agent_proto/capability/webhook_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<WebhookDeclaration> {
  using W = WebhookDeclaration;
  static constexpr auto value = encoding::record("WebhookDeclaration",
      encoding::field("name", &W::name),
      encoding::field("target", &W::target),
      encoding::field("worker_list", &W::worker_list).defaulted().omit_if_empty(),
      encoding::field("response_mode", &W::response_mode).defaulted(),
      encoding::field("timeout_ms", &W::timeout_ms),
      encoding::field("dedupe_header", &W::dedupe_header),
      encoding::field("dedupe_ttl_secs", &W::dedupe_ttl_secs).defaulted(),
      encoding::field("description", &W::description));
};

template struct encoding::RecordCodec<WebhookDeclaration>;

}  // namespace agent_proto
