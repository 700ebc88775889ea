// The client library's request round trip against a stand-in runtime that answers at once, over
// its Unix socket, beside a raw frame round trip on the same kind of socket to the same runtime
// (a blocking client writing a prepared frame and reading the answer's frame): the difference is
// what the client's queues, transport tasks and envelope handling add to one request.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "support/fake_runtime.hpp"
#include "support/registration.hpp"

namespace client_bench {
namespace {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;
using agent_sdk::test_support::FakeRuntime;

// Runs the io_context on this thread until `done` is set.
void run_until(boost::asio::io_context& io, const bool& done) {
  while (!done) io.run_one();
}

void BM_ClientRequestRoundTrip(benchmark::State& state) {
  FakeRuntime fake(agent_sdk::test_support::canned_answers({{"m", Json(nullptr)}}));
  boost::asio::io_context io;
  std::optional<RuntimeClient> client;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        auto connected = co_await RuntimeClient::connect(fake.socket_path().string());
        if (connected) client.emplace(std::move(*connected));
        done = true;
      },
      agent_async::LogCompletion{"bench connect"});
  run_until(io, done);
  if (!client) {
    state.SkipWithError("no connection to the stand-in runtime");
    return;
  }
  for (auto _ : state) {
    done = false;
    bool answered = false;
    boost::asio::co_spawn(
        io,
        [&]() -> agent_async::Task<void> {
          auto reply = co_await client->request("m", Json::object());
          answered = reply.has_value();
          done = true;
        },
        agent_async::LogCompletion{"bench request"});
    run_until(io, done);
    if (!answered) {
      state.SkipWithError("the request failed");
      return;
    }
  }
}
QUELMO_BENCHMARK(BM_ClientRequestRoundTrip)->Unit(benchmark::kMicrosecond);

// A blocking Unix-socket client speaking frames directly.
class RawFrames {
 public:
  explicit RawFrames(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawFrames() { ::close(fd_); }
  RawFrames(const RawFrames&) = delete;
  RawFrames& operator=(const RawFrames&) = delete;

  void write(const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t put = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(put);
    }
  }
  // Reads one frame; its text's length.
  std::size_t read() {
    char prefix[4];
    read_exactly(prefix, 4);
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(prefix[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(prefix[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(prefix[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(prefix[3])};
    text_.resize(n);
    read_exactly(text_.data(), n);
    return n;
  }

 private:
  void read_exactly(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t part = ::recv(fd_, out + got, n - got, 0);
      if (part <= 0) throw std::runtime_error("recv failed");
      got += static_cast<std::size_t>(part);
    }
  }

  int fd_ = -1;
  std::string text_;
};

std::string frame_of(const agent_proto::Message& message) {
  auto envelope = agent_proto::Envelope::make("client", message);
  if (!envelope) throw std::runtime_error("no envelope");
  return agent_sdk::test_support::frame_of(*envelope);
}

void BM_RawFrameRoundTrip(benchmark::State& state) {
  FakeRuntime fake(agent_sdk::test_support::canned_answers({{"m", Json(nullptr)}}));
  RawFrames raw(fake.socket_path().string());
  agent_proto::RegisterMsg registration;
  registration.id = "raw";
  registration.version = "0.1.6";
  raw.write(frame_of(agent_proto::Message(registration)));
  raw.read();
  // The same request the client sends, made once.
  const std::string request = frame_of(agent_proto::Message(agent_proto::RequestMsg{"m", Json::object(), 30000}));
  for (auto _ : state) {
    raw.write(request);
    benchmark::DoNotOptimize(raw.read());
  }
}
QUELMO_BENCHMARK(BM_RawFrameRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace client_bench
