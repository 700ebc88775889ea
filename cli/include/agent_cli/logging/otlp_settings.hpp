#pragma once

// The settings of the OTLP trace exporter, read from the environment once, when logging is set
// up: the collector address (the exporter's standard OTEL_EXPORTER_OTLP_TRACES_ENDPOINT or
// OTEL_EXPORTER_OTLP_ENDPOINT when set and not empty, else the configured value, else
// "http://localhost:4317"), the headers, compression and time-out of each send, the batch
// settings and the exported resource, each from its standard OTEL_* variable. Reading settings
// opens no connection.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_cli/environment.hpp"
#include "agent_cli/logging/batch_span_processor.hpp"
#include "agent_cli/logging/otlp_request.hpp"

namespace agent_cli::logging {

// The collector address when none is given: the standard OTLP gRPC port on the local host.
inline constexpr std::string_view kDefaultOtlpEndpoint = "http://localhost:4317";

// Where the exporter connects and how it sends.
struct OtlpConnection {
  // The collector address as given.
  std::string endpoint;
  // "host:port" for the channel; the port defaults to 80 for http and 443 for https.
  std::string authority;
  // True for https: TLS that verifies the collector's certificate and its host name.
  bool tls = false;
  // Metadata of each send (names in lower case). Secrets: never logged.
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
  friend bool operator==(const OtlpConnection&, const OtlpConnection&) = default;
};

struct OtlpSettings {
  OtlpConnection connection;
  BatchSettings batch;
  std::vector<ResourceAttribute> resource;
  friend bool operator==(const OtlpSettings&, const OtlpSettings&) = default;
};

// The settings for the configured endpoint `configured` (the value of "QUELMO_OTLP_ENDPOINT")
// and the standard variables read through `environment`:
// - headers: OTEL_EXPORTER_OTLP_TRACES_HEADERS, else OTEL_EXPORTER_OTLP_HEADERS, "name=value"
//   pairs separated by commas, names and values percent-decoded, names in lower case; pairs
//   without a name, with a name of other characters than 0-9, a-z, "_", "." and "-" or
//   beginning "grpc-", or with a value that is not printable ASCII are skipped;
// - compression: "gzip" in OTEL_EXPORTER_OTLP_TRACES_COMPRESSION, else OTEL_EXPORTER_OTLP_COMPRESSION;
// - time-out of a send in milliseconds: OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, else
//   OTEL_EXPORTER_OTLP_TIMEOUT (10000);
// - batches: OTEL_BSP_SCHEDULE_DELAY in milliseconds (5000), OTEL_BSP_MAX_QUEUE_SIZE
//   (2048), OTEL_BSP_MAX_EXPORT_BATCH_SIZE (512, at most the queue size);
// - resource: the pairs of OTEL_RESOURCE_ATTRIBUTES (read as the headers, any names and values
//   kept), with "service.name" from
//   OTEL_SERVICE_NAME when set and not empty, else from those pairs, else "unknown_service".
// A number that does not read keeps its default; the delay and the time-out are held to 1 ms
// to one day. Errors, with the address shown without its
// user-info: "`{address}` is not a valid URI"; "unsupported scheme `{scheme}` in `{address}`:
// expected http or https"; "`{address}` names no host".
[[nodiscard]] std::expected<OtlpSettings, std::string> read_otlp_settings(std::string_view configured,
                                                                          const quelmo::EnvironmentLookup& environment);

// `endpoint` without the user-info of its authority ("http://user:secret@host:4317" gives
// "http://host:4317"): how an address is shown. Text without "://" is treated as starting
// with its authority. Cannot fail.
[[nodiscard]] std::string without_user_info(std::string_view endpoint);

}  // namespace agent_cli::logging
