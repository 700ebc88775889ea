// Stream frames relayed by the real program: the optimised `quelmo start` runs as a child process
// (every store in memory), a producer connection streams one stream of 10 000 chunks of 1 KiB
// (with its open and close frames) as fast as the socket takes them, from a thread of its own.
//
// BM_RelayToOneSubscriber: a second connection subscribed to the stream before its first frame
// ("stream.subscribe") reads every frame the runtime relays to it, up to the close; timed from
// the producer's first byte to the subscriber's last frame ("frames_per_s" counts the frames
// relayed). BM_FramesWithoutSubscriber, the floor: the same frames with nobody subscribed, timed
// until the answer to a request the producer sends after them, which the runtime reads only once
// it has taken in every frame before it. Each iteration streams under a new id.

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "support/frame_socket.hpp"
#include "support/quelmo_program.hpp"
#include "support/registration.hpp"
#include "support/stand_in_extension.hpp"

namespace stream_relay_bench {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::StandInExtension;

constexpr std::size_t kChunks = 10000;
constexpr std::size_t kChunkBytes = 1024;

std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-relay-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

// The frames of one whole stream `stream_id`: open, kChunks chunks of kChunkBytes, close.
std::string stream_frames(const std::string& stream_id) {
  const std::string data(kChunkBytes, 'x');
  std::string frames = StandInExtension::payload_frame(
      "stream_open", "open", R"({"stream_id":")" + stream_id + R"(","purpose":"tool_output","metadata":{}})");
  for (std::size_t seq = 0; seq < kChunks; ++seq) {
    frames += StandInExtension::payload_frame("stream_chunk", "chunk-" + std::to_string(seq),
                                              R"({"stream_id":")" + stream_id + R"(","seq":)" + std::to_string(seq) +
                                                  R"(,"data":")" + data + R"(","is_partial":true})");
  }
  frames += StandInExtension::payload_frame("stream_close", "close",
                                            R"({"stream_id":")" + stream_id + R"(","status":"completed"})");
  return frames;
}

// The program in a directory of its own, removed when it has stopped.
class Runtime {
 public:
  Runtime() : dir_(temporary_directory()), program_(dir_) {}
  ~Runtime() {
    static_cast<void>(program_.stop());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& socket_path() const { return program_.socket_path(); }

 private:
  std::filesystem::path dir_;
  quelmo_bench::QuelmoProgram program_;
};

void report(benchmark::State& state) {
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kChunks + 2), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}

void BM_RelayToOneSubscriber(benchmark::State& state) {
  Runtime runtime;
  StandInExtension producer(runtime.socket_path());
  StandInExtension subscriber(runtime.socket_path());
  if (!producer.register_client("producer") || !subscriber.register_client("subscriber")) {
    return state.SkipWithError("a connection was not registered");
  }
  // After its answer the subscriber's connection carries only frames: they are counted, not decoded.
  quelmo_bench::FrameReader frames(subscriber.native_handle());
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream_id = "s-" + std::to_string(round++);
    const std::string bytes = stream_frames(stream_id);
    const Json subscription{{"source_id", stream_id}, {"subscription_id", "mine"}};
    const auto answer = subscriber.call("stream.subscribe", subscription);
    if (!answer || !answer->result) return state.SkipWithError("the subscription was refused");
    state.ResumeTiming();
    std::thread writer([&] { static_cast<void>(quelmo_bench::write_all(producer.native_handle(), bytes)); });
    std::size_t relayed = 0;
    while (relayed < kChunks + 2 && frames.skip_frame() > 0) ++relayed;
    writer.join();
    if (relayed != kChunks + 2) return state.SkipWithError("frames were lost");
  }
  report(state);
}

void BM_FramesWithoutSubscriber(benchmark::State& state) {
  Runtime runtime;
  StandInExtension producer(runtime.socket_path());
  if (!producer.register_client("producer")) return state.SkipWithError("the producer was not registered");
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bytes = stream_frames("s-" + std::to_string(round++));
    state.ResumeTiming();
    if (!quelmo_bench::write_all(producer.native_handle(), bytes)) return state.SkipWithError("the runtime went away");
    const auto answered = producer.call("no.such.method", Json::object());
    if (!answered) return state.SkipWithError("the runtime did not answer");
  }
  report(state);
}

QUELMO_BENCHMARK(BM_RelayToOneSubscriber)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_FramesWithoutSubscriber)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stream_relay_bench
