#pragma once

// The OTLP trace export request in its protobuf wire form, written by hand for the few messages
// the exporter sends: one ResourceSpans with the resource's attributes, one ScopeSpans with the
// instrumentation scope "quelmo", and the spans (trace and span ids, parent span id, name, kind
// "internal", start and end times in nanoseconds since the epoch, and the span's fields as
// attributes). Reading requests back is left to the collector.

#include <span>
#include <string>
#include <string_view>

#include "agent_cli/logging/span_exporter.hpp"

namespace agent_cli::logging {

// The instrumentation scope name of every exported span.
inline constexpr std::string_view kScopeName = "quelmo";

// One attribute of the exported resource ("service.name" and the like).
struct ResourceAttribute {
  std::string key;
  std::string value;
  friend bool operator==(const ResourceAttribute&, const ResourceAttribute&) = default;
};

// The bytes of an ExportTraceServiceRequest for `spans` under `resource`. Texts that are not
// UTF-8 are sent in their lossy form, as protobuf strings must be UTF-8. Cannot fail.
[[nodiscard]] std::string encode_export_request(std::span<const ResourceAttribute> resource,
                                                std::span<const FinishedSpan> spans);

}  // namespace agent_cli::logging
