#pragma once

// The receiving end of finished spans: something that sends a batch of them somewhere (the OTLP
// exporter sends them to a trace collector). The batch processor hands it batches; tests hand
// it their own recorder. It does not queue or retry.

#include <functional>
#include <memory>
#include <vector>

#include "agent_log/span.hpp"

namespace agent_cli::logging {

// A span that has ended: its data and its end time.
struct FinishedSpan {
  std::shared_ptr<const agent_log::SpanData> data;
  agent_log::Timestamp end{};
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;

  // Sends `batch` and calls `done` exactly once, from any thread, when the send has ended,
  // whether or not it succeeded (failures are the exporter's to report). Must not block: a send
  // that waits for the network completes later.
  virtual void export_batch(std::vector<FinishedSpan> batch, std::function<void()> done) = 0;
};

}  // namespace agent_cli::logging
