#pragma once

// A webhook that an extension declares: an HTTP route by name whose deliveries start a workflow
// run of one target or of a list of workers, answered at once (`async`) or with the run's result
// (`sync`), optionally de-duplicated by a request header. The record carries the declaration;
// the registry checks it when the extension registers and the webhook ingress serves it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// `async` answers the caller once the run has started; `sync` waits for its result.
enum class WebhookResponseMode : std::uint8_t { async, sync };

template <>
struct encoding::EnumTexts<WebhookResponseMode> {
  static constexpr std::array<std::string_view, 2> texts{"async", "sync"};
};

struct WebhookDeclaration {
  std::string name;
  std::optional<std::string> target;
  std::vector<std::string> worker_list;
  WebhookResponseMode response_mode = WebhookResponseMode::async;
  // How long a sync delivery waits for its result, in milliseconds.
  std::optional<std::uint64_t> timeout_ms;
  // The request header whose value identifies repeated deliveries.
  std::optional<std::string> dedupe_header;
  // How long a seen header value is remembered, in seconds.
  std::uint64_t dedupe_ttl_secs = 86400;
  std::optional<std::string> description;

  friend bool operator==(const WebhookDeclaration&, const WebhookDeclaration&) = default;
};

// `name` is required; `worker_list` (empty), `response_mode` ("async") and `dedupe_ttl_secs`
// (86400) take their defaults when missing; the optional texts and `timeout_ms` are absent when
// missing or null. Written: `name`, `response_mode` and `dedupe_ttl_secs` always,
// `worker_list` when not empty, the rest when present. Array form: eight elements ("struct
// WebhookDeclaration with 8 elements").
template <>
struct encoding::Codec<WebhookDeclaration> : encoding::RecordCodec<WebhookDeclaration> {};
extern template struct encoding::RecordCodec<WebhookDeclaration>;

}  // namespace agent_proto
