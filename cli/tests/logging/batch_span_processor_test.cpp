#include "agent_cli/logging/batch_span_processor.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace agent_cli::logging {
namespace {

using namespace std::chrono_literals;

// Records each batch and holds its completion until the test releases it.
class HeldExporter final : public SpanExporter {
 public:
  void export_batch(std::vector<FinishedSpan> batch, std::function<void()> done) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(batch.size());
    names_.emplace_back(batch.front().data->name);
    pending_.push_back(std::move(done));
  }
  void release_all() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    for (auto& done : pending) done();
  }
  std::vector<std::size_t> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> first_names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> batches_;
  std::vector<std::string> names_;
  std::vector<std::function<void()>> pending_;
};

// A span named `name`, a literal (a span keeps its name as a view).
FinishedSpan span(std::string_view name) {
  auto data = std::make_shared<agent_log::SpanData>();
  data->name = name;
  return FinishedSpan{data, {}};
}

// Runs the io_context until `ready` holds, for at most ten seconds.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) io.run_for(10ms);
  return ready();
}

TEST(BatchSpanProcessorTest, SendsEveryQueuedSpanInBatchesOfTheBatchSize) {
  boost::asio::io_context io;
  auto exporter = std::make_shared<HeldExporter>();
  BatchSpanProcessor processor(BatchSettings{10, 1ms, 4}, exporter);
  for (const std::string_view name : {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}) {
    processor.enqueue(span(name));
  }
  processor.start(boost::asio::any_io_executor(io.get_executor()));
  ASSERT_TRUE(run_until(io, [&] { return exporter->batches().size() == 3; }));
  EXPECT_EQ(exporter->batches(), (std::vector<std::size_t>{4, 4, 1}));
  EXPECT_EQ(exporter->first_names(), (std::vector<std::string>{"s0", "s4", "s8"}));
  EXPECT_EQ(processor.dropped(), 0U);
  // A held send keeps the processor's state, which keeps the exporter: end the sends.
  exporter->release_all();
}

TEST(BatchSpanProcessorTest, DropsWhenQueuedAndSendingSpansFillTheQueue) {
  boost::asio::io_context io;
  auto exporter = std::make_shared<HeldExporter>();
  BatchSpanProcessor processor(BatchSettings{3, 1ms, 2}, exporter);
  processor.start(boost::asio::any_io_executor(io.get_executor()));
  for (const std::string_view name : {"a0", "a1", "a2", "a3", "a4"}) processor.enqueue(span(name));
  EXPECT_EQ(processor.dropped(), 2U);
  ASSERT_TRUE(run_until(io, [&] { return exporter->batches().size() == 2; }));
  // Three spans are being sent and none has ended: the queue is still full.
  processor.enqueue(span("b"));
  EXPECT_EQ(processor.dropped(), 3U);
  exporter->release_all();
  processor.enqueue(span("c"));
  EXPECT_EQ(processor.dropped(), 3U);
  ASSERT_TRUE(run_until(io, [&] { return exporter->batches().size() == 3; }));
  EXPECT_EQ(exporter->first_names(), (std::vector<std::string>{"a0", "a2", "c"}));
  exporter->release_all();
}

}  // namespace
}  // namespace agent_cli::logging
