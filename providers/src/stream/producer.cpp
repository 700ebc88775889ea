#include "stream/producer.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_providers/stream/channel_stream_receiver.hpp"

namespace agent_providers::stream {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_producer(std::shared_ptr<EventChannel> channel, asio::awaitable<void> task) {
  // An abort is an expected end: the operation pending at that moment completes with an error
  // the reader handles, rather than an exception thrown at the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
  // An aborted stream needs no end marker: its receiver takes nothing more.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  // The end marker lets the consumer take every buffered event before it sees the end.
  co_await channel->finish();
}

// The completion of a producer task: a task that ended by an exception is logged and its channel
// closed, so its consumer is never left waiting. The handler also holds the cancellation signal,
// whose slot the task uses until it ends.
struct ProducerCompletion {
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<asio::cancellation_signal> signal;

  void operator()(std::exception_ptr failure) const {
    agent_async::LogCompletion{"stream producer"}(failure);
    if (failure) channel->close();
  }
};

}  // namespace

asio::awaitable<std::unique_ptr<StreamReceiver>> start_stream(http::EventSource source, StreamReader reader,
                                                              std::size_t capacity, std::string model,
                                                              std::shared_ptr<const http::ClientContext> context) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(executor);
  auto channel = std::make_shared<EventChannel>(strand, capacity);
  auto task = reader(std::move(source), channel, std::move(context));
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, run_producer(channel, std::move(task)),
                 asio::bind_cancellation_slot(signal->slot(), ProducerCompletion{channel, signal}));
  auto receiver = std::make_unique<ChannelStreamReceiver>(channel, std::move(model));
  receiver->set_abort_hook([strand, signal] {
    // The signal belongs to the task's strand: it is emitted there, never from the caller's thread.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  co_return std::move(receiver);
}

asio::awaitable<std::optional<std::string>> next_message_data(http::EventSource& source, EventChannel& channel) {
  while (true) {
    auto item = co_await source.next();
    if (!item) co_return std::nullopt;
    if (auto* failure = std::get_if<http::sse_item::Error>(&*item)) {
      agent_proto::StreamEvent error = agent_proto::StreamEvent::Error{"SSE error: " + failure->message};
      co_await channel.send(std::move(error));
      co_return std::nullopt;
    }
    if (auto* message = std::get_if<http::SseEvent>(&*item)) co_return std::move(message->data);
  }
}

asio::awaitable<agent_proto::json::Result<agent_proto::Json>> parse_message_data(const http::ClientContext& context,
                                                                                 std::string data) {
  std::optional<agent_proto::json::Result<agent_proto::Json>> parsed;
  std::function<void()> parse = [&parsed, &data] { parsed.emplace(agent_proto::json::parse(data)); };
  co_await context.compute(data.size(), std::move(parse));
  co_return std::move(*parsed);
}

}  // namespace agent_providers::stream
