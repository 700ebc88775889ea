// Speed of frames on a Unix socket pair: one task writes an envelope as a frame with
// `write_envelope` while another reads it with `read_envelope`, on one io_context, for frames of
// about 1 KiB, 1 MiB and 16 MiB (the default limit). The reader receives the text into one
// buffer that grows with the bytes that arrive and parses it there. Counted: frames per second
// ("items") and bytes of frame text per second.
//
// Round trips of a 1 KiB request frame, client and server each on a thread of its own: the
// codec's pair (a FrameReader and write_envelope on each side; the server reads each request as
// an envelope and writes it back), and beside it the floor, a plain C client and server that
// exchange the same frame bytes with read(2) and write(2) on blocking sockets and parse nothing.
// Counted: round trips per second and the latency of each (p50 and p99 in microseconds).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <benchmark/benchmark.h>

#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "heap_kept.hpp"
#include "support/event_log.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"

namespace frame_stream_bench {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::Json;
namespace codec = agent_proto::codec;
using quelmo_bench::Latencies;

[[maybe_unused]] const bool kHeapKept =
    quelmo_bench::own_source(__FILE__) && quelmo_bench::keep_freed_memory_in_heap();

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// An envelope whose text is about `target` bytes; the large ones keep a margin below it, so
// the 16 MiB case stays within the default limit. As in the codec benchmark, the envelope kept
// is read back from its text, so its JSON value lies in memory as a received one does.
const Envelope& sample(std::size_t target) {
  static std::map<std::size_t, Envelope> cache;
  auto found = cache.find(target);
  if (found != cache.end()) return found->second;
  const std::size_t margin = target > kMiB ? 4 * kKiB : 200;
  const Envelope generated{"request", "3f0c2a9e-5b7d-4e21-9a6f-0c8d1e2b3a4f", "2025-03-14T09:26:53.589Z", "client",
                           Json::object({{"method", "worker.dispatch"},
                                         {"params", agent_proto::bench_support::event_log(target - margin)}})};
  std::string text;
  generated.write_json(text);
  Envelope& out = cache[target];
  auto read = Envelope::read_json(text);
  if (read) out = std::move(*read);
  return out;
}

std::size_t text_size(const Envelope& envelope) {
  std::string text;
  envelope.write_json(text);
  return text.size();
}

void BM_WriteReadFrame(benchmark::State& state, std::size_t target) {
  const Envelope& envelope = sample(target);
  const std::size_t bytes = text_size(envelope);
  if (bytes > codec::kDefaultMaxMessageBytes) {
    state.SkipWithError("sample above the default limit");
    return;
  }
  asio::io_context io;
  codec::UnixStream writer(io);
  codec::UnixStream reader(io);
  asio::local::connect_pair(writer, reader);
  bool failed = false;
  auto note = [&failed](std::exception_ptr error, auto result) {
    if (error || !result) failed = true;
  };
  for (auto _ : state) {
    asio::co_spawn(io, codec::write_envelope(writer, envelope), note);
    asio::co_spawn(io, codec::read_envelope(reader), note);
    io.restart();
    io.run();
    if (failed) {
      state.SkipWithError("frame not exchanged");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes + codec::kLengthPrefixBytes);
}


void BM_RoundTripCodec(benchmark::State& state) {
  const Envelope& request = sample(kKiB);
  asio::io_context client_io;
  asio::io_context server_io;
  codec::UnixStream client(client_io);
  codec::UnixStream server(server_io);
  asio::local::connect_pair(client, server);

  auto serve = [&server]() -> asio::awaitable<void> {
    codec::FrameReader reader(server);
    while (true) {
      auto envelope = co_await reader.read_envelope();
      if (!envelope) co_return;
      auto written = co_await codec::write_envelope(server, *envelope);
      if (!written) co_return;
    }
  };
  asio::co_spawn(server_io, serve, asio::detached);
  std::thread server_thread([&server_io] { server_io.run(); });

  Latencies latencies;
  bool failed = false;
  auto call = [&]() -> asio::awaitable<void> {
    codec::FrameReader reader(client);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto written = co_await codec::write_envelope(client, request);
      auto reply = co_await reader.read_envelope();
      latencies.add(std::chrono::steady_clock::now() - start);
      if (!written || !reply) {
        failed = true;
        break;
      }
    }
  };
  asio::co_spawn(client_io, call, asio::detached);
  client_io.run();
  client.close();
  server_thread.join();
  if (failed) state.SkipWithError("frame not exchanged");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  latencies.report(state);
}

// Reads until `buffer` holds one whole frame at its start; returns its length, or 0 at the end
// of the stream or on an error.
std::size_t read_frame(int fd, std::vector<char>& buffer) {
  std::size_t have = 0;
  while (true) {
    if (have >= codec::kLengthPrefixBytes) {
      const std::size_t n = codec::decode_length_prefix(
          std::span<const char, codec::kLengthPrefixBytes>(buffer.data(), codec::kLengthPrefixBytes));
      if (have >= codec::kLengthPrefixBytes + n) return codec::kLengthPrefixBytes + n;
    }
    const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    have += static_cast<std::size_t>(got);
  }
}

bool write_frame(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

void BM_RoundTripPlainC(benchmark::State& state) {
  std::string frame;
  const Envelope& request = sample(kKiB);
  std::string text;
  request.write_json(text);
  const auto prefix = codec::encode_length_prefix(static_cast<std::uint32_t>(text.size()));
  frame.append(prefix.begin(), prefix.end());
  frame += text;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread server_thread([fd = fds[1]] {
    std::vector<char> buffer(64 * kKiB);
    while (true) {
      const std::size_t size = read_frame(fd, buffer);
      if (size == 0 || !write_frame(fd, buffer.data(), size)) break;
    }
    ::close(fd);
  });

  Latencies latencies;
  std::vector<char> buffer(64 * kKiB);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = write_frame(fds[0], frame.data(), frame.size()) && read_frame(fds[0], buffer) == frame.size();
    latencies.add(std::chrono::steady_clock::now() - start);
    if (!ok) {
      state.SkipWithError("frame not exchanged");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  server_thread.join();
  ::close(fds[0]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  latencies.report(state);
}

QUELMO_BENCHMARK_CAPTURE(BM_WriteReadFrame, 1KiB, kKiB)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK_CAPTURE(BM_WriteReadFrame, 1MiB, kMiB)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK_CAPTURE(BM_WriteReadFrame, 16MiB, 16 * kMiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

QUELMO_BENCHMARK(BM_RoundTripCodec)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_RoundTripPlainC)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace frame_stream_bench
