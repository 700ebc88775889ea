#include "stream/producer.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "agent_providers/stream/channel_stream_receiver.hpp"
#include "task_completion.hpp"

namespace agent_providers::stream {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_producer(std::shared_ptr<EventChannel> channel, asio::awaitable<void> task) {
  co_await std::move(task);
  // The end marker lets the consumer take every buffered event before it sees the end.
  co_await channel->finish();
}

}  // namespace

std::unique_ptr<StreamReceiver> start_producer(asio::any_io_executor strand, std::shared_ptr<EventChannel> channel,
                                               std::string model, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The handler holds the signal: the task's cancellation slot lives in it until the task ends.
  TaskCompletion completion{"stream producer", [channel, keep_alive = signal] {
                              (void)keep_alive;
                              channel->close();
                            }};
  asio::co_spawn(strand, run_producer(channel, std::move(task)),
                 asio::bind_cancellation_slot(signal->slot(), std::move(completion)));
  auto receiver = std::make_unique<ChannelStreamReceiver>(channel, std::move(model));
  receiver->set_abort_hook([strand, signal] {
    // The signal belongs to the task's strand: it is emitted there, never from the caller's thread.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  return receiver;
}

}  // namespace agent_providers::stream
