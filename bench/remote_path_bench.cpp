// The remote-worker path of the real program: the optimised `quelmo start` as child process 1,
// with the thread setup an operator gets (support/quelmo_program.hpp), the chain worker program
// (support/chain_worker.cpp) as child process 2, registered on the runtime's Unix socket with a
// chain of no-op workers that it answers at once, and a client in this process: a plain blocking
// socket speaking frames (support/frame_socket.hpp) that sends "workflow.run" of the whole chain
// and reads the Response. Beside it, in the same program run, the floors.
//
// BM_RemoteChain/<store>/<runs>: runs of a chain of kChain nodes, <runs> at a time (1; 64 in
// memory; 8 and 64 durable), sent together on the client's one connection and awaited together,
// with every store in memory ("memory") or durable on SQLite ("sqlite": QUELMO_DURABILITY_ENABLED
// and QUELMO_DATABASE_URL on a file in a temporary directory, which gives each run its row and
// journal). Every worker takes any number of calls at once, so the runtime alone limits the runs
// at once. One program pair serves every repetition Google Benchmark makes of a case; a few
// untimed runs come first. Counters, all per node (one worker call) unless named otherwise:
//   per_node          wall time (the benchmark's own time is per iteration: <runs> whole runs)
//   nodes_per_s       the same as a rate
//   server_cpu_us     the server's user + system CPU (/proc/<pid>/stat; its 10 ms ticks are why
//                     it is read over the whole repetition)
//   server_cs         the server's context switches, voluntary and not, summed over its threads
//                     (/proc/<pid>/task/*/status)
//   worker_cpu_us     the chain worker's CPU, beside the floor's worker below
// and, when `perf stat` can count system-call tracepoints (root, or perf_event_paranoid at -1
// with tracefs readable), from an extra untimed pass of kCountedRuns runs (one batch at 8 and
// 64) under perf attached to the server:
//   futex             futex calls of the server
//   syscalls          every system call of the server
//   epoll_wait        epoll_wait + epoll_pwait
//   pwrite            pwrite64 (the SQLite file and its write-ahead log)
//   rw                read + write (the event descriptor Asio interrupts its reactor with, logs)
//   recv_per_frame    recvfrom + recvmsg of the server per frame it reads
//   send_per_frame    sendto + sendmsg + writev of the server per frame it writes
// The server reads one frame and writes one per node (the worker call and its answer) and one
// each way per run (the client's request and its Response): the per-frame figures divide by
// nodes + runs. Without perf these counters are missing and the label says so. The same
// figures by hand, while a case runs:
//   strace -c -f -p <quelmo pid>         (Ctrl-C prints the table)
//   perf stat -e 'syscalls:sys_enter_futex' -p <quelmo pid>
//
// BM_FloorChain: the floor of the remote path. The same chain worker program answers
// "worker.dispatch" request frames of the runtime's form (the same fields, of the same lengths)
// from a bare peer in this process, which listens on a Unix
// socket, acknowledges the registration and then sends the kChain requests of one "run" one at a
// time, each after the answer to the one before (the answers are framed and not decoded).
// per_node is the wall time of one round trip; worker_cpu_us as above; peer_cpu_us the bare
// peer's own CPU per round trip (its thread's clock): what a process that does nothing but send a
// frame and sleep until the answer wakes it spends per node, the floor of server_cpu_us.
//
// BM_FloorCommit: the floor of the durable path. One row of a node's journal size committed on
// its own (autocommit) into the runtime's own node-event table, on a file the runtime's store
// has migrated, through a bare SQLite connection opened as the runtime opens its own (WAL,
// synchronous NORMAL, foreign keys on). The time is per commit.
//
// BM_WaitingRuns/<runs>: runs that wait. The chain worker program registers one worker and
// answers nothing; the client sends <runs> one-node "workflow.run" requests without waiting, and
// once the worker has received every call (every run waits on it), the server is watched while
// nothing happens:
//   dispatch_s        from sending the requests until the worker has received every call
//   idle_cpu_pct      the server's CPU over kWatch, in % of one core
//   idle_cs_per_s     its context switches per second over kWatch
//   rss_per_run       its resident set after, less before the runs were sent, per run (bytes,
//                     shown with k = 1024)
//   idle_futex_per_s  futex calls per second over a second under perf (when perf is usable)
//   idle_syscalls_per_s  every system call per second, likewise
// The runs are abandoned at the end (the worker's connection closes, which fails them).
//
// Setting the figures beside their floors from the same program run: memory/1 per_node against
// BM_FloorChain's per_node; sqlite/1 per_node against the floor's per_node plus two
// BM_FloorCommit times (a node's rows, committed one after the other when no other run shares
// the commit); sqlite/8 per_node against one BM_FloorCommit time plus the floor's per_node (group
// commit shares a commit among runs); nodes_per_s at 64 runs against the same case at 1 run.
// server_cpu_us and server_cs have no floor: they are the server's own. Run it on a quiet
// machine, and again beside a load: the context-switch figures hold on both, the wall times do
// not (a wake-up on an idle core is slow on virtual machines, so a busy machine can give shorter
// wall times). The CPU figures at one run depend most on how the machine's idle cores wait, which
// the context line "cpuidle" shows (see idle_cores below): the server and the bare peer sleep and
// are woken once per node. With `--benchmark_filter=Remote` or `=Floor` or `=Waiting` a part runs
// alone. scripts/bench-remote-path builds and runs it.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "agent_storage/open.hpp"
#include "sqlite/connection.hpp"
#include "support/chain_worker_program.hpp"
#include "support/finish_task.hpp"
#include "support/frame_socket.hpp"
#include "support/process_figures.hpp"
#include "support/quelmo_program.hpp"
#include "support/registration.hpp"
#include "support/syscall_count.hpp"
#include "support/temporary_directory.hpp"

namespace remote_path_bench {
namespace {

using agent_proto::Json;
using quelmo_bench::ChainWorkerProgram;
using quelmo_bench::FrameReader;
using quelmo_bench::ProcessFigures;
using quelmo_bench::process_figures;
using quelmo_bench::thread_cpu_us;
using quelmo_bench::QuelmoProgram;
using quelmo_bench::SyscallCount;
using quelmo_bench::TemporaryDirectory;

constexpr std::size_t kChain = 40;
// Runs of the perf pass at 1 run at a time.
constexpr int kCountedRuns = 20;
// Untimed runs before the first repetition of a case.
constexpr int kWarmUpRuns = 5;
constexpr std::chrono::seconds kWatch{2};
constexpr std::chrono::seconds kDispatchLimit{120};

// How this machine's idle cores wait, shown in the context above the results: the first line of
// the cpuidle driver and, under the haltpoll driver of a virtual machine, how long an idle core
// polls before it halts. A core that halts at once (0) leaves the guest, and a thread woken on it
// costs its waker and itself tens of microseconds of CPU, which then dominate server_cpu_us and
// peer_cpu_us at one run; with the kernel's own polling (200000) the same wake-up costs a few.
std::string idle_cores() {
  const auto first_line = [](const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  };
  std::string text = first_line("/sys/devices/system/cpu/cpuidle/current_driver");
  if (text.empty()) text = "unknown";
  const std::string poll = first_line("/sys/module/haltpoll/parameters/guest_halt_poll_ns");
  if (!poll.empty()) text += ", guest_halt_poll_ns " + poll;
  return text;
}

[[maybe_unused]] const bool kIdleCoresShown = [] {
  benchmark::AddCustomContext("cpuidle", idle_cores());
  return true;
}();

// The client: one registered connection to the runtime, sending requests and reading their
// Responses on this thread.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket_path)
      : fd_(quelmo_bench::connect_unix(socket_path)), reader_(fd_) {
    if (fd_ < 0) throw std::runtime_error("the client could not connect");
    const std::string id = send_raw(
        "register", R"({"id":"bench-client","version":"1.0","capabilities":{},"permissions":{}})");
    std::optional<agent_proto::Envelope> ack = reader_.next();
    if (!ack || ack->type != "register_ack" || ack->correlation_id != id) {
      throw std::runtime_error("the client was not registered");
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `count` "workflow.run" requests with `params`, in one write.
  void send_runs(const Json& params, std::size_t count) {
    agent_proto::RequestMsg request;
    request.method = "workflow.run";
    request.params = params;
    const agent_proto::Message message(std::move(request));
    std::string frames;
    for (std::size_t i = 0; i < count; ++i) {
      agent_proto::OutgoingEnvelope envelope{"run-" + std::to_string(next_id_++), "2026-01-01T00:00:00.000Z",
                                             "bench-client", message};
      if (!agent_proto::codec::encode_to_bytes(envelope, frames)) throw std::runtime_error("frame too large");
    }
    if (!quelmo_bench::write_all(fd_, frames)) throw std::runtime_error("the runtime closed the client's connection");
  }

  // Reads `count` Responses; true when every one is a completed run.
  bool completed_runs(std::size_t count) {
    bool all_completed = true;
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<agent_proto::Envelope> envelope = reader_.next();
      if (!envelope) return false;
      const Json* result = envelope->payload.is_object() && envelope->payload.contains("result")
                               ? &envelope->payload.at("result")
                               : nullptr;
      if (envelope->type != "response" || result == nullptr || !result->is_object() ||
          result->value("status", "") != "completed") {
        all_completed = false;
      }
    }
    return all_completed;
  }

 private:
  std::string send_raw(std::string_view type, std::string_view payload) {
    const std::string id = "c-" + std::to_string(next_id_++);
    const std::string text = R"({"type":")" + std::string(type) + R"(","correlation_id":")" + id +
                             R"(","timestamp":"2026-01-01T00:00:00.000Z","source":"bench-client","payload":)" +
                             std::string(payload) + "}";
    const auto prefix = agent_proto::codec::encode_length_prefix(static_cast<std::uint32_t>(text.size()));
    if (!quelmo_bench::write_all(fd_, std::string(prefix.data(), prefix.size()) + text)) {
      throw std::runtime_error("the runtime closed the client's connection");
    }
    return id;
  }

  int fd_;
  FrameReader reader_;
  std::uint64_t next_id_ = 0;
};

// "workflow.run" parameters naming the chain's workers "w0" ... "w<count-1>".
Json chain_params(std::size_t count) {
  Json names = Json::array();
  for (std::size_t i = 0; i < count; ++i) names.push_back("w" + std::to_string(i));
  Json params = Json::object();
  params["workers"] = std::move(names);
  return params;
}

// The environment of a runtime whose runs are durable on an SQLite file in `dir`.
std::vector<std::string> durable_environment(const std::filesystem::path& dir) {
  return {"QUELMO_DURABILITY_ENABLED=true", "QUELMO_DATABASE_URL=sqlite:" + (dir / "runs.db").string()};
}

// The runtime, the chain worker program registered on it, and the client; destroyed in the
// reverse order (the client, then the worker, whose leaving fails any waiting run, then the
// runtime, then its directory).
struct RemoteChain {
  RemoteChain(bool durable, std::size_t workers, bool silent)
      : program(dir.path(), durable ? durable_environment(dir.path()) : std::vector<std::string>{}),
        worker(program.socket_path(), workers, silent) {
    if (!worker.wait_ready()) throw std::runtime_error("the chain worker was not registered");
    client = std::make_unique<Client>(program.socket_path());
  }

  // `runs` runs of `params` at once; true when all of them completed, false also when the
  // runtime closed the connection or sent a frame that is not an envelope.
  bool run(const Json& params, std::size_t runs) {
    try {
      client->send_runs(params, runs);
      return client->completed_runs(runs);
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  TemporaryDirectory dir{"quelmo-remote-bench"};
  QuelmoProgram program;
  ChainWorkerProgram worker;
  std::unique_ptr<Client> client;
  // The perf pass's figures, taken once per case.
  std::map<std::string, double> counted;
};

// The setup of the case running now, kept across the repetitions Google Benchmark makes of it
// (each with more iterations) and replaced when another case starts.
std::unique_ptr<RemoteChain>& cached_chain() {
  static std::unique_ptr<RemoteChain> chain;
  return chain;
}

RemoteChain& chain_for(const std::string& key, bool durable) {
  static std::string current;
  std::unique_ptr<RemoteChain>& chain = cached_chain();
  if (current != key || !chain) {
    chain.reset();
    chain = std::make_unique<RemoteChain>(durable, kChain, false);
    current = key;
  }
  return *chain;
}

// Stops the programs of the last chain case, so that they do not run beside another benchmark.
void release_chain() { cached_chain().reset(); }

// The server's system calls over `runs` runs at a time, `batches` times, per node and per frame;
// empty when perf cannot count them.
std::map<std::string, double> count_syscalls(RemoteChain& chain, const Json& params, std::size_t runs, int batches) {
  SyscallCount count(chain.program.pid(), chain.dir.path());
  if (!count.start()) return {};
  for (int b = 0; b < batches; ++b) {
    if (!chain.run(params, runs)) return {};
  }
  std::map<std::string, double> calls = count.stop();
  if (calls.empty()) return {};
  const double run_count = static_cast<double>(runs) * batches;
  const double nodes = run_count * kChain;
  const double frames = nodes + run_count;
  return {
      {"futex", calls["sys_enter_futex"] / nodes},
      {"syscalls", calls["sys_enter"] / nodes},
      {"epoll_wait", (calls["sys_enter_epoll_wait"] + calls["sys_enter_epoll_pwait"]) / nodes},
      {"pwrite", calls["sys_enter_pwrite64"] / nodes},
      {"rw", (calls["sys_enter_read"] + calls["sys_enter_write"]) / nodes},
      {"recv_per_frame", (calls["sys_enter_recvfrom"] + calls["sys_enter_recvmsg"]) / frames},
      {"send_per_frame", (calls["sys_enter_sendto"] + calls["sys_enter_sendmsg"] + calls["sys_enter_writev"]) / frames},
  };
}

void BM_RemoteChain(benchmark::State& state, bool durable) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const Json params = chain_params(kChain);
  RemoteChain* chain = nullptr;
  try {
    chain = &chain_for(std::string(durable ? "sqlite/" : "memory/") + std::to_string(runs), durable);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  if (chain->counted.empty()) {
    for (int i = 0; i < kWarmUpRuns; ++i) {
      if (!chain->run(params, runs)) {
        state.SkipWithError("a run did not complete");
        return;
      }
    }
    chain->counted = count_syscalls(*chain, params, runs, runs == 1 ? kCountedRuns : 1);
    chain->counted.emplace("counted", chain->counted.empty() ? 0.0 : 1.0);
  }

  const ProcessFigures server_before = process_figures(chain->program.pid());
  const ProcessFigures worker_before = process_figures(chain->worker.pid());
  for (auto _ : state) {
    if (!chain->run(params, runs)) {
      state.SkipWithError("a run did not complete");
      break;
    }
  }
  if (state.error_occurred()) return;
  const ProcessFigures server_after = process_figures(chain->program.pid());
  const ProcessFigures worker_after = process_figures(chain->worker.pid());

  using benchmark::Counter;
  const double nodes = static_cast<double>(state.iterations()) * static_cast<double>(runs * kChain);
  state.counters["per_node"] =
      Counter(static_cast<double>(runs * kChain), Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["nodes_per_s"] = Counter(static_cast<double>(runs * kChain), Counter::kIsIterationInvariantRate);
  state.counters["server_cpu_us"] = (server_after.cpu_us - server_before.cpu_us) / nodes;
  state.counters["server_cs"] = (server_after.context_switches - server_before.context_switches) / nodes;
  state.counters["worker_cpu_us"] = (worker_after.cpu_us - worker_before.cpu_us) / nodes;
  for (const auto& [name, value] : chain->counted) {
    if (name != "counted") state.counters[name] = value;
  }
  state.SetLabel(std::string(durable ? "durable on SQLite" : "in memory") +
                 (chain->counted.at("counted") > 0 ? "" : ", no perf: system calls not counted"));
}

QUELMO_BENCHMARK_CAPTURE(BM_RemoteChain, memory, false)
    ->Arg(1)
    ->Arg(64)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK_CAPTURE(BM_RemoteChain, sqlite, true)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The floor of the remote path: the chain worker program answering a bare peer.

// A listening Unix socket in `dir`, the chain worker program connected to it and registered, and
// the request frames of one run of the chain.
class FloorPeer {
 public:
  explicit FloorPeer(const std::filesystem::path& dir) : socket_path_(dir / "floor.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("the floor's socket could not listen");
    }
    worker_.emplace(socket_path_, kChain, false);
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) throw std::runtime_error("the chain worker did not connect");
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("accept failed");
    reader_.emplace(fd_);
    std::optional<agent_proto::Envelope> registration = reader_->next();
    if (!registration || registration->type != "register") throw std::runtime_error("no registration");
    agent_proto::RegisterAckMsg ack;
    ack.handle = "bench-chain-worker";
    ack.runtime_version = "0.0.0";
    ack.runtime_protocol_version = "1.0";
    ack.minimum_supported_version = "0.1";
    const auto reply = agent_proto::OutgoingEnvelope::respond(registration->correlation_id, "runtime",
                                                              agent_proto::Message(std::move(ack)));
    std::string frame;
    if (!agent_proto::codec::encode_to_bytes(reply, frame) || !quelmo_bench::write_all(fd_, frame) ||
        !worker_->wait_ready()) {
      throw std::runtime_error("the chain worker was not registered");
    }
    // The runtime's call of each node: the worker's name, its input (the chain's binding of the
    // previous node's "v") and the run's id.
    for (std::size_t i = 0; i < kChain; ++i) {
      agent_proto::RequestMsg request;
      request.method = "worker.dispatch";
      request.params = Json::object();
      request.params["worker_name"] = "w" + std::to_string(i);
      request.params["input"] = i == 0 ? Json::object() : Json{{"x", 1}};
      request.params["dag_id"] = "dag-f79fb5818b5248b6a2d820e3b12c3d0c";
      auto envelope = agent_proto::OutgoingEnvelope::make("runtime", agent_proto::Message(std::move(request)));
      std::string bytes;
      if (!envelope || !agent_proto::codec::encode_to_bytes(*envelope, bytes)) throw std::runtime_error("no frame");
      frames_.push_back(std::move(bytes));
    }
  }
  ~FloorPeer() {
    if (fd_ >= 0) ::close(fd_);
    worker_.reset();
    if (listener_ >= 0) ::close(listener_);
  }
  FloorPeer(const FloorPeer&) = delete;
  FloorPeer& operator=(const FloorPeer&) = delete;

  // One run: each node's request, then its answer; false when the worker has gone.
  bool run() {
    for (const std::string& frame : frames_) {
      if (!quelmo_bench::write_all(fd_, frame) || reader_->skip_frame() == 0) return false;
    }
    return true;
  }
  // The first answer, decoded: true when it is the worker's result {"v":1}.
  bool answers_right() {
    if (!quelmo_bench::write_all(fd_, frames_.front())) return false;
    std::optional<agent_proto::Envelope> answer = reader_->next();
    return answer && answer->type == "response" && answer->payload.value("result", Json()) == Json{{"v", 1}};
  }
  [[nodiscard]] pid_t worker_pid() const { return worker_->pid(); }

 private:
  std::filesystem::path socket_path_;
  int listener_ = -1;
  int fd_ = -1;
  std::optional<ChainWorkerProgram> worker_;
  std::optional<FrameReader> reader_;
  std::vector<std::string> frames_;
};

void BM_FloorChain(benchmark::State& state) {
  release_chain();
  TemporaryDirectory dir("quelmo-remote-bench");
  std::optional<FloorPeer> peer;
  try {
    peer.emplace(dir.path());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  if (!peer->answers_right()) {
    state.SkipWithError("the chain worker did not answer {\"v\":1}");
    return;
  }
  for (int i = 0; i < kWarmUpRuns; ++i) static_cast<void>(peer->run());
  const ProcessFigures worker_before = process_figures(peer->worker_pid());
  const double peer_before = thread_cpu_us();
  for (auto _ : state) {
    if (!peer->run()) {
      state.SkipWithError("the chain worker has gone");
      break;
    }
  }
  if (state.error_occurred()) return;
  const ProcessFigures worker_after = process_figures(peer->worker_pid());
  using benchmark::Counter;
  const double nodes = static_cast<double>(state.iterations() * kChain);
  state.counters["per_node"] = Counter(static_cast<double>(kChain), Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["worker_cpu_us"] = (worker_after.cpu_us - worker_before.cpu_us) / nodes;
  state.counters["peer_cpu_us"] = (thread_cpu_us() - peer_before) / nodes;
  state.SetLabel("the chain worker and a bare peer");
}
QUELMO_BENCHMARK(BM_FloorChain)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The floor of the durable path: one bare commit of a journal row.

using quelmo_bench::finish;

// The runtime's store migrated on a file in `dir`, with the run the rows belong to; false when
// any step fails.
bool migrate_with_run(const std::filesystem::path& file) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  auto opened = finish(agent_storage::open("sqlite:" + file.string(), blocking));
  if (!opened || !opened->has_value()) return false;
  std::shared_ptr<agent_storage::Storage> storage = std::move(**opened);
  auto migrated = finish(storage->migrate());
  if (!migrated || !migrated->has_value()) return false;
  auto created = finish(storage->create_dag_run({"dag-f79fb5818b5248b6a2d820e3b12c3d0c", "single-tenant",
                                                 R"({"method":"workflow.run","params":{"workers":["w0"]}})",
                                                 std::nullopt}));
  return created && created->has_value();
}

void BM_FloorCommit(benchmark::State& state) {
  release_chain();
  TemporaryDirectory dir("quelmo-remote-bench");
  const std::filesystem::path file = dir.path() / "runs.db";
  if (!migrate_with_run(file)) {
    state.SkipWithError("the database file could not be prepared");
    return;
  }
  agent_storage::sqlite::OpenOptions options;
  options.filename = file.string();
  auto connection = agent_storage::sqlite::Connection::open(options);
  if (!connection ||
      !connection->execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")) {
    state.SkipWithError("the database file could not be opened");
    return;
  }
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto inserted = connection->execute(
        "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, output_blob, created_at) "
        "VALUES (?, 'dag-f79fb5818b5248b6a2d820e3b12c3d0c', ?, 'completed', 1, '{\"v\":1}', ?)",
        {"9b2e6c1d-0f4a-4b7e-8c3d-" + std::to_string(100000000000 + next), "w" + std::to_string(next % kChain),
         std::string("2026-01-01T00:00:00.123456789+00:00")});
    ++next;
    if (!inserted) {
      state.SkipWithError("the insert failed");
      break;
    }
  }
  state.SetLabel("WAL, synchronous NORMAL, autocommit");
}
QUELMO_BENCHMARK(BM_FloorCommit)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Runs that wait on a worker that does not answer.

void BM_WaitingRuns(benchmark::State& state) {
  release_chain();
  const auto runs = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::optional<RemoteChain> chain;
    try {
      chain.emplace(false, 1, true);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessFigures start = process_figures(chain->program.pid());
    const auto sent = std::chrono::steady_clock::now();
    try {
      chain->client->send_runs(chain_params(1), runs);
    } catch (const std::runtime_error& error) {
      state.SkipWithError(error.what());
      break;
    }
    if (!chain->worker.wait_for_requests(runs, kDispatchLimit)) {
      state.SkipWithError("the runs were not all dispatched to the worker");
      break;
    }
    state.counters["dispatch_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessFigures before = process_figures(chain->program.pid());
    std::this_thread::sleep_for(kWatch);
    const ProcessFigures after = process_figures(chain->program.pid());
    const double seconds = std::chrono::duration<double>(kWatch).count();
    state.counters["idle_cpu_pct"] = (after.cpu_us - before.cpu_us) / (seconds * 1e6) * 100.0;
    state.counters["idle_cs_per_s"] = (after.context_switches - before.context_switches) / seconds;
    state.counters["rss_per_run"] = benchmark::Counter((after.rss_bytes - start.rss_bytes) / static_cast<double>(runs),
                                                       benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    SyscallCount count(chain->program.pid(), chain->dir.path());
    if (count.start()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::map<std::string, double> calls = count.stop();
      if (!calls.empty()) {
        state.counters["idle_futex_per_s"] = calls["sys_enter_futex"];
        state.counters["idle_syscalls_per_s"] = calls["sys_enter"];
      }
    }
  }
  state.SetLabel(std::to_string(runs) + " one-node runs waiting");
}
QUELMO_BENCHMARK(BM_WaitingRuns)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace remote_path_bench
