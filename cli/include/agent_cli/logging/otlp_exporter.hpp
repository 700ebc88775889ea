#pragma once

// The OTLP span exporter: encodes each batch as a trace export request and sends it to the
// collector through a `TraceServiceClient`. A failed send is reported once, on the error stream,
// and its spans are not sent again. The gRPC client lives in a translation unit of its own, so
// only that unit compiles gRPC's headers.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/logging/otlp_request.hpp"
#include "agent_cli/logging/otlp_settings.hpp"
#include "agent_cli/logging/span_exporter.hpp"

namespace agent_cli::logging {

// The gRPC method every request goes to.
inline constexpr std::string_view kTraceExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Sends encoded trace export requests to a collector.
class TraceServiceClient {
 public:
  virtual ~TraceServiceClient() = default;

  // Sends `request` (the bytes of one ExportTraceServiceRequest) and calls `done` exactly once,
  // from any thread, with nothing on success or the failure's text. Never blocks on the network.
  virtual void export_trace(std::string request, std::function<void(std::optional<std::string>)> done) = 0;
};

// The gRPC client for `connection`: unary calls through a generic stub, with the connection's
// headers, compression and time-out. The channel is made at the first send, not here; with TLS
// it verifies the collector's certificate against the system's roots and its host name.
// Thread-safe.
[[nodiscard]] std::shared_ptr<TraceServiceClient> make_grpc_trace_service_client(OtlpConnection connection);

class OtlpExporter final : public SpanExporter {
 public:
  // `errors` receives the failure reports and must stay open for the process's life.
  OtlpExporter(std::shared_ptr<TraceServiceClient> client, std::vector<ResourceAttribute> resource,
               std::FILE* errors);

  // Encodes `batch` and sends it; on failure writes "quelmo: OTLP trace export failed (spans not
  // sent: {n}): {reason}" and a newline to the error stream. Never blocks on the network.
  void export_batch(std::vector<FinishedSpan> batch, std::function<void()> done) override;

 private:
  std::shared_ptr<TraceServiceClient> client_;
  std::vector<ResourceAttribute> resource_;
  std::FILE* errors_;
};

}  // namespace agent_cli::logging
