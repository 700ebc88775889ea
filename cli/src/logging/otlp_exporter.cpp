/*
 * Sends batches of finished spans to a trace service as encoded export requests, and reports each
 * failed send on a given stream.
 */
#include "agent_cli/logging/otlp_exporter.hpp"

#include <utility>

#include <fmt/format.h>

namespace agent_cli::logging {

OtlpExporter::OtlpExporter(std::shared_ptr<TraceServiceClient> client, std::vector<ResourceAttribute> resource,
                           std::FILE* errors)
    : client_(std::move(client)), resource_(std::move(resource)), errors_(errors) {}

void OtlpExporter::export_batch(std::vector<FinishedSpan> batch, std::function<void()> done) {
  std::string request = encode_export_request(resource_, batch);
  // The count is captured here because the batch is gone by the time the callback runs.
  client_->export_trace(std::move(request), [errors = errors_, count = batch.size(),
                                             done = std::move(done)](std::optional<std::string> failure) {
    if (failure) {
      // One write per report, so it is not split by log lines written at the same time.
      const auto report = fmt::format("quelmo: OTLP trace export failed (spans not sent: {}): {}\n", count, *failure);
      std::fwrite(report.data(), 1, report.size(), errors);
      std::fflush(errors);
    }
    // done runs after success and failure alike, so the caller's count of spans in flight always
    // drops.
    done();
  });
}

}  // namespace agent_cli::logging
