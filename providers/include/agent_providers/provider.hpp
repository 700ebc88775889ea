#pragma once

// The one interface through which the runtime reaches a language-model service, and the
// interface of a streamed completion as its consumer sees it. The model-call handlers, the
// provider registry and provider construction depend on these alone, never on one service.
// Errors are `FrameworkError` values; nothing here throws across the interface.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/context.hpp"
#include "agent_proto/types/stream_event.hpp"
#include "agent_providers/completion_options.hpp"

namespace agent_providers {

template <class T>
using ProviderResult = std::expected<T, agent_proto::FrameworkError>;

// One streamed completion, owned by one consumer at a time (it may move between tasks). The
// consumer calls `next` until it yields nothing, then `result`; `abort` may come at any time
// before `result`.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;

  // Yields the next event of the stream, or nothing once the stream is over (the producer has
  // ended and every event was taken, the receiver was aborted, or `result` was called). Never
  // fails. Runs on the caller's executor.
  virtual agent_async::Task<std::optional<agent_proto::StreamEvent>> next() = 0;

  // Stops the stream at once: the producer is asked to stop and `next` yields nothing from now
  // on. Synchronous; a second call does nothing.
  virtual void abort() = 0;

  // Ends the receiver's use and yields the answer assembled from the events taken so far (and,
  // unless aborted, those already waiting). Later calls of `next` yield nothing. The error
  // alternative exists for receivers other than `ChannelStreamReceiver`, which never fails.
  virtual agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> result() = 0;

 protected:
  StreamReceiver() = default;
  StreamReceiver(const StreamReceiver&) = default;
  StreamReceiver& operator=(const StreamReceiver&) = default;
};

// A language-model adapter. Objects are shared read-only between tasks; any number of calls may
// run at once. The caller keeps the adapter alive until an awaited call has finished; a started
// stream does not need the adapter any more. Arguments are taken by value and owned by the call.
class Provider {
 public:
  virtual ~Provider() = default;

  // The name under which the adapter reports itself ("anthropic", "openai", "google", or the
  // configured name of an OpenAI-compatible adapter).
  virtual std::string name() const = 0;

  // One whole completion of `model` (the id as the service knows it). Yields the answer, or the
  // adapter's `FrameworkError` (codes PROVIDER_AUTH_FAILED, PROVIDER_RATE_LIMITED or
  // PROVIDER_ERROR, with the adapter's retryable flag). Never retries.
  virtual agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> complete(
      std::string model, agent_proto::Context context, CompletionOptions options) const = 0;

  // Starts a streamed completion and yields its receiver as soon as the producer task runs,
  // before the service has answered; failures of the exchange arrive later as an `Error` event.
  // Fails only when the stream cannot be started at all.
  virtual agent_async::Task<ProviderResult<std::unique_ptr<StreamReceiver>>> stream(
      std::string model, agent_proto::Context context, CompletionOptions options) const = 0;

  // Whether the adapter recognises the model id.
  virtual bool supports_model(std::string_view model) const = 0;

  // The model ids the adapter names as its own; may be empty.
  virtual std::vector<std::string> list_models() const = 0;

 protected:
  Provider() = default;
  Provider(const Provider&) = default;
  Provider(Provider&&) = default;
  Provider& operator=(const Provider&) = default;
  Provider& operator=(Provider&&) = default;
};

}  // namespace agent_providers
