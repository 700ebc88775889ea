// Streamed completions from several adapters at once, with the io_context run by several threads:
// producers, consumers and the stand-in server each on strands of their own, meeting only in the
// channels.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/stream_consumer.hpp"

namespace agent_providers {
namespace {

using test_support::ScriptedAnswer;
using test_support::sse;

// Scripts one tool-use stream: a start with 3 input tokens, a tool block at index 0, 21
// partial-JSON deltas, then stop events with 4 output tokens.
std::vector<std::string> anthropic_pieces() {
  std::vector<std::string> pieces = {
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})"),
      sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})")};
  // Delta i=0 carries "[0" and the others ",1" … ",19"; with the closing "]" they join into
  // "[0,1,…,19]".
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
            std::string(i == 0 ? "[" : ",") + std::to_string(i) + R"("}})"));
  }
  pieces.push_back(
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"]"}})"));
  pieces.push_back(sse(R"({"type":"content_block_stop","index":0})"));
  pieces.push_back(sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})"));
  pieces.push_back(sse(R"({"type":"message_stop"})"));
  return pieces;
}

// Scripts a text stream of 20 "x" deltas, then a usage-only event with empty choices. The `[DONE]`
// line is written by hand because it is not JSON.
std::vector<std::string> openai_pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(sse(R"({"choices":[{"delta":{"content":"x"}}]})"));
  pieces.push_back(sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"));
  pieces.push_back("data: [DONE]\n\n");
  return pieces;
}

TEST(ConcurrentStreamsTest, ManyStreamsOnManyThreads) {
  constexpr int kStreamsEach = 12;
  boost::asio::io_context io;
  // Both servers run on the context that four threads will drive, each on its own strand.
  test_support::ModelServer anthropic_server(io.get_executor());
  test_support::ModelServer openai_server(io.get_executor());
  // One answer per expected request; any extra request would get a 500 and match neither expected
  // result.
  for (int i = 0; i < kStreamsEach; ++i) {
    anthropic_server.enqueue(ScriptedAnswer::events(anthropic_pieces()));
    openai_server.enqueue(ScriptedAnswer::events(openai_pieces()));
  }
  // A channel of one event makes every producer wait on its consumer.
  const auto anthropic =
      anthropic::AnthropicProvider("k").with_base_url(anthropic_server.base_url()).with_stream_channel_capacity(1);
  const auto openai = openai::OpenAIProvider("k").with_base_url(openai_server.base_url());

  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::string> results;
  const auto context = test_support::context_from(R"({"messages":[]})");
  // Even `i` uses the first adapter and odd `i` the second, giving 12 streams each. Every consumer
  // gets a fresh strand so streams can run in parallel.
  for (int i = 0; i < 2 * kStreamsEach; ++i) {
    const Provider& provider = i % 2 == 0 ? static_cast<const Provider&>(anthropic) : openai;
    boost::asio::co_spawn(boost::asio::make_strand(io),
                          test_support::consume_stream(provider, "m", context, CompletionOptions{}),
                          [&](std::exception_ptr failure, test_support::StreamOutcome outcome) {
                            // The handlers run on pool threads, so `results` is guarded. Notifying
                            // after each push lets the main thread recheck the count.
                            std::lock_guard lock(mutex);
                            // A failure is recorded as "exception", which equals neither expected
                            // text and so lowers the counts.
                            results.push_back(failure ? "exception" : agent_proto::encoding::to_text(outcome.response));
                            finished.notify_all();
                          });
  }
  // The work guard keeps `run` from returning in any thread while the wait below is still going.
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  bool all_done = false;
  {
    std::unique_lock lock(mutex);
    // Returns false when the deadline passes before all 24 results are in.
    all_done = finished.wait_for(lock, test_support::kTestDeadline, [&] { return results.size() == 2 * kStreamsEach; });
  }
  // Stopping and joining before the assertion ensures no thread still runs handlers that reference
  // `mutex` and `results` after they go out of scope.
  guard.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(all_done);

  std::string list = "[0";
  for (int i = 1; i < 20; ++i) list += "," + std::to_string(i);
  list += "]";
  // The expected encoded response: the input is the joined list, and cache counts and cost are
  // zero.
  const std::string anthropic_result =
      R"({"content":[{"type":"tool_use","id":"t","name":"f","input":)" + list +
      R"(}],"stop_reason":"tool_use","model":"m","usage":{"tokens_in":3,"tokens_out":4,"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"cost_usd":0.0}})";
  // The 20 deltas merge into one text block of 20 'x', and the stream ends with `end_turn`.
  const std::string openai_result =
      R"({"content":[{"type":"text","text":")" + std::string(20, 'x') +
      R"("}],"stop_reason":"end_turn","model":"m","usage":{"tokens_in":3,"tokens_out":4,"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"cost_usd":0.0}})";
  int anthropic_count = 0;
  int openai_count = 0;
  // Results are compared as whole encoded texts, so any difference in a field makes the result
  // match neither.
  for (const auto& result : results) {
    if (result == anthropic_result) ++anthropic_count;
    if (result == openai_result) ++openai_count;
  }
  EXPECT_EQ(anthropic_count, kStreamsEach);
  EXPECT_EQ(openai_count, kStreamsEach);
}

}  // namespace
}  // namespace agent_providers
