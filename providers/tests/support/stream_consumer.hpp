#pragma once

// A consumer of streamed completions for the adapter tests: starts the stream, takes every event
// (as its JSON text) until the stream is over, then the result.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_providers/provider.hpp"

namespace agent_providers::test_support {

struct StreamOutcome {
  // Set when `stream` itself failed.
  std::optional<agent_proto::FrameworkError> error;
  std::vector<std::string> events;
  agent_proto::CompletionResponse response;
};

// `source` (a provider, or anything else with the same `stream`) must outlive the awaited call;
// the test owns it and waits for the call.
template <class StreamSource>
boost::asio::awaitable<StreamOutcome> consume_stream(const StreamSource& source, std::string model,
                                                     agent_proto::Context context, CompletionOptions options) {
  StreamOutcome outcome;
  auto started = co_await source.stream(std::move(model), std::move(context), std::move(options));
  if (!started) {
    outcome.error = std::move(started).error();
    co_return outcome;
  }
  std::unique_ptr<StreamReceiver> receiver = std::move(*started);
  while (true) {
    auto event = co_await receiver->next();
    if (!event) break;
    outcome.events.push_back(agent_proto::encoding::to_text(*event));
  }
  auto result = co_await receiver->result();
  if (result) outcome.response = std::move(*result);
  co_return outcome;
}

// Frames one service event as a server-sent event.
inline std::string sse(const std::string& data, const std::string& event = "") {
  return (event.empty() ? std::string() : "event: " + event + "\n") + "data: " + data + "\n\n";
}

}  // namespace agent_providers::test_support
