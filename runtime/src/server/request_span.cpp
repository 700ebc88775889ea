/*
 * Keeps a process-wide map from the address of a request's parameter object to that request's
 * span. A RequestSpanMark enters the pair when it is built and erases it when destroyed, and
 * request_span looks the address up under the same mutex. After each change the atomic count is
 * set to the map's size, so lookups skip the lock entirely while no mark holds a span.
 */
#include "server/request_span.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace agent_runtime::server {
namespace {

struct MarkedSpans {
  std::mutex mutex;
  std::unordered_map<const agent_proto::Json*, agent_log::SpanContext> by_request;
  // The entries of `by_request`, read without the lock: zero while no span is made.
  std::atomic<std::size_t> count{0};
};

MarkedSpans& marked() {
  static MarkedSpans spans;
  return spans;
}

}  // namespace

RequestSpanMark::RequestSpanMark(const agent_proto::Json& params, const agent_log::SpanContext& span) {
  // params_ stays null on this path, so the destructor leaves the map alone for an empty span.
  if (span.empty()) return;
  MarkedSpans& spans = marked();
  const std::lock_guard lock(spans.mutex);
  spans.by_request.insert_or_assign(&params, span);
  spans.count.store(spans.by_request.size(), std::memory_order_release);
  params_ = &params;
}

RequestSpanMark::~RequestSpanMark() {
  if (params_ == nullptr) return;
  MarkedSpans& spans = marked();
  const std::lock_guard lock(spans.mutex);
  spans.by_request.erase(params_);
  spans.count.store(spans.by_request.size(), std::memory_order_release);
}

agent_log::SpanContext request_span(const agent_proto::Json& params) {
  MarkedSpans& spans = marked();
  if (spans.count.load(std::memory_order_acquire) == 0) return {};
  const std::lock_guard lock(spans.mutex);
  const auto found = spans.by_request.find(&params);
  return found == spans.by_request.end() ? agent_log::SpanContext() : found->second;
}

}  // namespace agent_runtime::server
