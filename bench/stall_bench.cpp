// How long one client's work can stall everybody else: the optimised `quelmo start` as a child
// process (support/quelmo_program.hpp), durable on an SQLite file in a temporary directory
// (QUELMO_DURABILITY_ENABLED, QUELMO_DATABASE_URL), and a pinger (support/pinger.hpp): a
// connection of its own asking "runtime.status" every 5 ms throughout, on schedule whatever the
// answers do, each answer timed from the moment its request was due. Each benchmark starts its
// own runtime, lets the pinger run alone for a second (the idle baseline), then runs one
// scenario beside it for a few seconds:
//
//   BM_WriteLockHeld      another process (support/write_lock_holder.cpp) holds the database's
//                         write lock for 3 s while a client runs durable chains of 40 nodes, 4 at
//                         a time, on the chain worker program (support/chain_worker.cpp): runs
//                         for half a second, a pause while the lock is taken, then runs until a
//                         second after its release
//   BM_SkillsRegister     an extension registers with a skills directory of 3000 skills, three
//                         times (each time once the one before has left and its skills are gone)
//   BM_LargeRequests      one client sends "workflow.run" requests of 12 MiB (a one-node run on
//                         the chain worker program whose input is 12 MiB of records, which the
//                         worker gets too), one after another
//   BM_LargeSchemas       the chain worker program registers 2 workers with input schemas of
//                         1 MiB each, and a client runs chains of both, one after another
//   BM_WebhookBadSignature  10 MB webhook bodies with a wrong signature (QUELMO_WEBHOOK_SECRET
//                         set) posted one after another to a webhook that a client declares in
//                         its Register (its run would call a worker that is never needed)
//   BM_ScriptTools        50 "tool.call" requests at once of a script tool (a skill's script
//                         that echoes its arguments, run unconfined: [sandbox] mode "bypass"),
//                         batch after batch
//   BM_LargeModelAnswers  "llm.complete" calls, one after another, to a model whose provider (a
//                         stand-in on loopback, support/loopback_http.hpp, configured by the
//                         QUELMO_PROVIDER_* and QUELMO_MODEL_* variables) answers each with a
//                         chat completion of 64 MiB: a short message, and a field the reader
//                         passes over holding the rest
//   BM_ConcurrentChains   8 clients, each running durable chains of 40 nodes one after another
//
// Counters, latencies in milliseconds:
//   pinger_p50_ms, pinger_p99_ms, pinger_worst_ms   the pinger's answers during the scenario
//   idle_p50_ms, idle_p99_ms, idle_worst_ms         the same over the idle second before it
//   pings                                           answers the scenario's figures come from
// and the scenario's own work: how much (runs, requests, calls, deliveries, skills), its rate per
// second over the scenario (runs_per_s ...), bytes per second where its requests are large, and
// what it shows of its own (runs_caught: runs of BM_WriteLockHeld sent before the lock was
// released that finished after it, at least one; longest_batch_ms: its slowest batch of runs; lock_held_ms;
// register_ms: a Register until its acknowledgement; visible_ms: a Register until "skill.search"
// finds the skill the directory lists last). The time of a benchmark is the scenario's. A
// scenario's work is checked: every run completes, every request is answered right, every
// delivery is refused with 401, every skill is listed; when it is not, the benchmark ends with
// an error instead of figures. The pinger's answers are the runtime's
// responsiveness to everybody else; with nothing in the way the worst stays within a few
// milliseconds of the idle baseline. scripts/bench-stall builds and runs it;
// `--benchmark_filter=WriteLock` runs one scenario alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "support/chain_worker_program.hpp"
#include "support/frame_client.hpp"
#include "support/loopback_http.hpp"
#include "support/pinger.hpp"
#include "support/quelmo_program.hpp"
#include "support/registration.hpp"
#include "support/temporary_directory.hpp"

extern char** environ;

namespace stall_bench {
namespace {

namespace fs = std::filesystem;
using agent_proto::Json;
using quelmo_bench::ChainWorkerProgram;
using quelmo_bench::FrameClient;
using quelmo_bench::LatencySummary;
using quelmo_bench::Pinger;
using quelmo_bench::QuelmoProgram;
using quelmo_bench::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPingPeriod{5};
constexpr std::chrono::seconds kIdle{1};
// How long a scenario that repeats its work keeps at it.
constexpr std::chrono::seconds kWindow{3};
constexpr std::size_t kChain = 40;
constexpr std::size_t kMiB = std::size_t{1} << 20;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---- The runtime and the pinger.

// One scenario's runtime: the program started in a temporary directory, durable on the SQLite
// file "runtime.db" there, with its webhook listener on a port the system chooses, and the
// pinger on it. Destroyed in reverse order: the pinger, the program, the directory.
class Stage {
 public:
  Stage() : dir_("quelmo-stall-bench") {}

  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }
  [[nodiscard]] fs::path database() const { return dir() / "runtime.db"; }
  [[nodiscard]] const fs::path& socket_path() const { return program_->socket_path(); }
  [[nodiscard]] const QuelmoProgram& program() const { return *program_; }
  [[nodiscard]] Pinger& pinger() { return *pinger_; }

  // Starts the program with `extra_env` beside the durable settings, then the pinger. Files the
  // program should find (framework.toml in its working directory, skills) are written first.
  void start(std::vector<std::string> extra_env = {}) {
    extra_env.push_back("QUELMO_DURABILITY_ENABLED=true");
    extra_env.push_back("QUELMO_DATABASE_URL=sqlite:" + database().string());
    extra_env.push_back("QUELMO_WEBHOOK_PORT=0");
    program_.emplace(dir(), std::move(extra_env));
    pinger_.emplace(program_->socket_path(), kPingPeriod);
  }

 private:
  TemporaryDirectory dir_;
  std::optional<QuelmoProgram> program_;
  std::optional<Pinger> pinger_;
};

// What a scenario reports: how long its work took, its own counters, and a check made once the
// pinger's phase has ended (work whose own check would weigh on the runtime while it is timed).
struct Figures {
  double seconds = 0;
  std::map<std::string, double> counters;
  std::function<void()> check;
};

// The idle baseline, then `scenario` beside the pinger, reported on `state`. A scenario throws
// std::runtime_error (or any std::exception) when its work fails; the benchmark then ends with
// that error.
void measure(benchmark::State& state, Stage& stage, const std::function<Figures()>& scenario) {
  for (auto _ : state) {
    try {
      stage.pinger().begin_phase();
      std::this_thread::sleep_for(kIdle);
      const LatencySummary idle = stage.pinger().end_phase();
      stage.pinger().begin_phase();
      Figures figures = scenario();
      const LatencySummary busy = stage.pinger().end_phase();
      if (figures.check) figures.check();
      state.SetIterationTime(figures.seconds);
      state.counters["pinger_p50_ms"] = busy.p50_ms;
      state.counters["pinger_p99_ms"] = busy.p99_ms;
      state.counters["pinger_worst_ms"] = busy.worst_ms;
      state.counters["pings"] = static_cast<double>(busy.answers);
      state.counters["idle_p50_ms"] = idle.p50_ms;
      state.counters["idle_p99_ms"] = idle.p99_ms;
      state.counters["idle_worst_ms"] = idle.worst_ms;
      for (const auto& [name, value] : figures.counters) state.counters[name] = value;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
}

// Runs `prepare` (the scenario's set-up: the stage's start and whatever else it needs), then the
// measurement; a failing set-up ends the benchmark with its error.
void run_benchmark(benchmark::State& state, Stage& stage, const std::function<void()>& prepare,
                   const std::function<Figures()>& scenario) {
  try {
    prepare();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  measure(state, stage, scenario);
}

// ---- Runs.

// "workflow.run" parameters naming the workers "w0" ... "w<count-1>" (a chain on the chain
// worker program), with `input` when given.
Json chain_params(std::size_t count, std::optional<Json> input = std::nullopt) {
  Json names = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "w";
    name += std::to_string(i);
    names.push_back(std::move(name));
  }
  Json params{{"workers", std::move(names)}};
  if (input) params["input"] = std::move(*input);
  return params;
}

// True when `envelope` is a Response whose result is a completed run.
bool completed_run(const agent_proto::Envelope& envelope) {
  const Json* result = quelmo_bench::response_result(envelope);
  return result != nullptr && result->is_object() && result->value("status", "") == "completed";
}

// The text of an answer that is not what was expected, for an error message.
std::string shown(const agent_proto::Envelope& envelope) {
  std::string text = envelope.type + " " + envelope.payload.dump();
  if (text.size() > 400) text = text.substr(0, 400) + "...";
  return text;
}

// Sends the requests `frames` (their correlation ids `ids`) in one write, then reads until each
// has its answer; throws with the first answer `right` refuses, or when the connection ends.
void exchange(FrameClient& client, const std::string& frames, const std::vector<std::string>& ids,
              const std::function<bool(const std::string& id, const agent_proto::Envelope&)>& right) {
  client.write(frames);
  std::unordered_map<std::string, bool> waiting;
  for (const std::string& id : ids) waiting.emplace(id, true);
  while (!waiting.empty()) {
    std::optional<agent_proto::Envelope> answer = client.next();
    if (!answer) throw std::runtime_error("the runtime closed a client's connection or stopped answering it");
    auto found = waiting.find(answer->correlation_id);
    if (found == waiting.end()) continue;
    if (!right(answer->correlation_id, *answer)) throw std::runtime_error("a wrong answer: " + shown(*answer));
    waiting.erase(found);
  }
}

// One batch of runs on one client: when it was sent, when its last answer came, how many runs.
struct Batch {
  Clock::time_point sent;
  Clock::time_point done;
  std::size_t runs = 0;
};

// One batch of `per_batch` runs of the chain of `chain` workers on `client`, sent in one write and
// awaited whole. Throws when a run does not complete.
Batch run_chain_batch(FrameClient& client, std::size_t chain, std::size_t per_batch) {
  const Json params = chain_params(chain);
  std::string frames;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < per_batch; ++i) {
    ids.push_back(client.next_id("run-"));
    frames += client.request_frame("workflow.run", params, ids.back());
  }
  Batch batch{Clock::now(), {}, per_batch};
  exchange(client, frames, ids, [](const std::string&, const agent_proto::Envelope& answer) {
    return completed_run(answer);
  });
  batch.done = Clock::now();
  return batch;
}

// Such batches one after another until `stop` is set.
std::vector<Batch> run_chains(FrameClient& client, std::size_t chain, std::size_t per_batch,
                              const std::atomic<bool>& stop) {
  std::vector<Batch> batches;
  while (!stop) batches.push_back(run_chain_batch(client, chain, per_batch));
  return batches;
}

// Threads that each run `work` until `stop`, keeping the first error any of them throws.
class Workers {
 public:
  void add(std::function<void()> work) {
    threads_.emplace_back([this, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = error.what();
      }
    });
  }
  // Waits for every thread; throws the first error.
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (error_) throw std::runtime_error(*error_);
  }
  ~Workers() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::optional<std::string> error_;
};

// Sets `stop` when it goes, so that the threads of a failing scenario end.
struct StopOnExit {
  std::atomic<bool>& stop;
  ~StopOnExit() { stop = true; }
};

// The chain worker program with `count` workers (input schemas of `schema_bytes`), registered.
void start_worker(std::optional<ChainWorkerProgram>& worker, const Stage& stage, std::size_t count,
                  std::size_t schema_bytes = 0) {
  worker.emplace(stage.socket_path(), count, false, schema_bytes);
  if (!worker->wait_ready(std::chrono::seconds(120))) throw std::runtime_error("the chain worker was not registered");
}

// ---- Another process holding the database's write lock.

// The write lock holder program (QUELMO_BENCH_WRITE_LOCK_HOLDER) as a child process on
// `database` for `hold`; its "locked" and "released" lines are awaited.
class WriteLockHolder {
 public:
  WriteLockHolder(const fs::path& database, std::chrono::milliseconds hold) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string program = QUELMO_BENCH_WRITE_LOCK_HOLDER;
    std::string file = database.string();
    std::string ms = std::to_string(hold.count());
    char* argv[] = {program.data(), file.data(), ms.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn of the write lock holder failed");
    }
  }
  ~WriteLockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      static_cast<void>(exit_status());
    }
    ::close(out_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  // Waits for the line `line`; the time it came. Throws when the program ends first or a minute
  // passes.
  Clock::time_point wait_for(std::string_view line) {
    while (true) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        const std::string got = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (got == line) return Clock::now();
        continue;
      }
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, 60000) != 1) throw std::runtime_error("the write lock holder said nothing for a minute");
      char chunk[256];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the write lock holder ended before it said " + std::string(line));
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Waits for the program's exit; its status.
  int exit_status() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

constexpr std::chrono::milliseconds kLockHeld{3000};
constexpr std::size_t kRunsAtOnce = 4;

// Batches of kRunsAtOnce chain runs on `client` for `length` (the last one ends after it).
std::vector<Batch> runs_for(FrameClient& client, std::chrono::milliseconds length) {
  std::vector<Batch> batches;
  const Clock::time_point end = Clock::now() + length;
  while (Clock::now() < end) batches.push_back(run_chain_batch(client, kChain, kRunsAtOnce));
  return batches;
}

void BM_WriteLockHeld(benchmark::State& state) {
  Stage stage;
  std::optional<ChainWorkerProgram> worker;
  std::optional<FrameClient> client;
  const auto prepare = [&] {
    stage.start();
    start_worker(worker, stage, kChain);
    client.emplace(stage.socket_path(), "bench-runs");
    static_cast<void>(run_chain_batch(*client, kChain, kRunsAtOnce));
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    // Runs before the lock; they pause while it is taken, so that the first commit after it is
    // asked of a store with nothing queued, as on a runtime between bursts of work.
    std::vector<Batch> batches = runs_for(*client, std::chrono::milliseconds(500));
    WriteLockHolder holder(stage.database(), kLockHeld);
    const Clock::time_point locked = holder.wait_for("locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> stop = false;
    std::vector<Batch> during;
    Workers runner;
    Clock::time_point released;
    {
      StopOnExit stopping{stop};
      runner.add([&] { during = run_chains(*client, kChain, kRunsAtOnce, stop); });
      released = holder.wait_for("released");
      if (holder.exit_status() != 0) throw std::runtime_error("the write lock holder failed");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stop = true;
      runner.join();
    }
    batches.insert(batches.end(), during.begin(), during.end());
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    std::size_t runs = 0;
    std::size_t caught = 0;
    double longest = 0;
    for (const Batch& batch : batches) {
      runs += batch.runs;
      if (batch.sent < released && batch.done > released) caught += batch.runs;
      longest = std::max(longest, ms_between(batch.sent, batch.done));
    }
    // A durable run commits every node, so the runs sent while the lock is held wait for its
    // release; none doing so means the lock did not stand in the runs' way.
    if (caught == 0) throw std::runtime_error("no run was in flight across the release of the write lock");
    figures.counters["runs"] = static_cast<double>(runs);
    figures.counters["runs_per_s"] = static_cast<double>(runs) / figures.seconds;
    figures.counters["runs_caught"] = static_cast<double>(caught);
    figures.counters["longest_batch_ms"] = longest;
    figures.counters["lock_held_ms"] = ms_between(locked, released);
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_WriteLockHeld)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- A Register with a large skills directory.

constexpr std::size_t kSkills = 3000;
constexpr int kRegisterRounds = 3;

// "stall-skill-0042".
std::string skill_name(std::size_t i) {
  std::string digits = std::to_string(i);
  digits.insert(0, 4 - digits.size(), '0');
  return "stall-skill-" + digits;
}

// `count` skills in `dir`, each a folder with a SKILL.md of about 1 KiB; the name of the folder
// the directory lists last (the one a scan in listing order reaches last).
std::string write_skills(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);
  std::string body;
  for (int line = 0; line < 12; ++line) {
    body += "Step " + std::to_string(line) + ": read the request, find what it asks for, and answer it plainly.\n";
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = skill_name(i);
    fs::create_directories(dir / name);
    write_file(dir / name / "SKILL.md", "---\nname: " + name + "\ndescription: Use when a request needs skill " +
                                            name + " of the stall benchmark.\n---\n" + body);
  }
  std::string last;
  for (const auto& entry : fs::directory_iterator(dir)) last = entry.path().filename().string();
  return last;
}

// How many skills "skill.search" finds for `query`.
std::size_t skills_found(FrameClient& client, const std::string& query) {
  const agent_proto::Envelope answer = client.call("skill.search", Json{{"query", query}});
  const Json* result = quelmo_bench::response_result(answer);
  if (result == nullptr || !result->contains("matches")) {
    throw std::runtime_error("skill.search failed: " + shown(answer));
  }
  return result->at("matches").size();
}

// Asks "skill.search" for `name` every few milliseconds until it finds `count` skills (1 or 0);
// the time it did. Throws after a minute.
Clock::time_point wait_for_skill(FrameClient& client, const std::string& name, std::size_t count) {
  const Clock::time_point limit = Clock::now() + std::chrono::minutes(1);
  while (skills_found(client, name) != count) {
    if (Clock::now() > limit) throw std::runtime_error("the skill " + name + " did not come or go within a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Clock::now();
}

void BM_SkillsRegister(benchmark::State& state) {
  Stage stage;
  std::optional<FrameClient> client;
  std::string last;
  const fs::path skills = stage.dir() / "bundled-skills";
  const auto prepare = [&] {
    last = write_skills(skills, kSkills);
    stage.start();
    client.emplace(stage.socket_path(), "bench-skill-reader");
  };
  std::optional<FrameClient> extension;
  const auto scenario = [&] {
    double register_ms = 0;
    double visible_ms = 0;
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < kRegisterRounds; ++round) {
      if (extension) {
        extension.reset();
        static_cast<void>(wait_for_skill(*client, last, 0));
      }
      const Clock::time_point sent = Clock::now();
      extension.emplace(stage.socket_path(), "bench-skills-" + std::to_string(round),
                        Json{{"skills_directory", skills.string()}});
      const Clock::time_point acknowledged = Clock::now();
      const Clock::time_point visible = wait_for_skill(*client, last, 1);
      register_ms += ms_between(sent, acknowledged);
      visible_ms += ms_between(sent, visible);
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    figures.counters["skills"] = static_cast<double>(kSkills * kRegisterRounds);
    figures.counters["skills_per_s"] = static_cast<double>(kSkills * kRegisterRounds) / (visible_ms / 1000.0);
    figures.counters["register_ms"] = register_ms / kRegisterRounds;
    figures.counters["visible_ms"] = visible_ms / kRegisterRounds;
    figures.check = [&] {
      const std::size_t found = skills_found(*client, "stall-skill-");
      if (found != kSkills) {
        throw std::runtime_error(std::to_string(found) + " of the " + std::to_string(kSkills) + " skills are listed");
      }
    };
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_SkillsRegister)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Large requests.

// A run input of at least `bytes` bytes of JSON text: records of an id, a name and a line of
// text.
Json large_input(std::size_t bytes) {
  const std::string text(96, 't');
  const auto record = [&](std::size_t i) {
    return Json{{"id", i}, {"name", "record-" + std::to_string(i)}, {"text", text}};
  };
  // Each record takes its text and a comma; the first one's is the shortest.
  const std::size_t record_bytes = record(0).dump().size() + 1;
  Json records = Json::array();
  for (std::size_t i = 0; i <= bytes / record_bytes + 1; ++i) records.push_back(record(i));
  return Json{{"records", std::move(records)}};
}

// Makes the correlation id of `frame`, at `id_at` and of the form of `id` (ending in ten
// digits), unique: `number` written over those digits.
void renumber(std::string& frame, std::size_t id_at, std::string_view id, std::uint64_t number) {
  std::string digits = std::to_string(number);
  digits.insert(0, 10 - digits.size(), '0');
  frame.replace(id_at + id.size() - 10, 10, digits);
}

constexpr std::size_t kLargeRequest = 12 * kMiB;

void BM_LargeRequests(benchmark::State& state) {
  Stage stage;
  std::optional<ChainWorkerProgram> worker;
  std::optional<FrameClient> client;
  std::string frame;
  const std::string id = "big-0000000000";
  std::size_t id_at = 0;
  const auto prepare = [&] {
    stage.start();
    start_worker(worker, stage, 1);
    client.emplace(stage.socket_path(), "bench-large");
    frame = client->request_frame("workflow.run", chain_params(1, large_input(kLargeRequest)), id);
    id_at = frame.find(id);
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < 2 || Clock::now() - start < kWindow) {
      renumber(frame, id_at, id, sent++);
      const std::vector<std::string> ids = {frame.substr(id_at, id.size())};
      exchange(*client, frame, ids, [](const std::string&, const agent_proto::Envelope& answer) {
        return completed_run(answer);
      });
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    figures.counters["requests"] = static_cast<double>(sent);
    figures.counters["requests_per_s"] = static_cast<double>(sent) / figures.seconds;
    figures.counters["MiB_per_s"] = static_cast<double>(sent * frame.size()) / kMiB / figures.seconds;
    figures.counters["frame_MiB"] = static_cast<double>(frame.size()) / kMiB;
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_LargeRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Workers with large input schemas.

constexpr std::size_t kSchemaWorkers = 2;
constexpr std::size_t kSchemaBytes = kMiB;

void BM_LargeSchemas(benchmark::State& state) {
  Stage stage;
  std::optional<FrameClient> client;
  std::optional<ChainWorkerProgram> worker;
  const auto prepare = [&] {
    stage.start();
    client.emplace(stage.socket_path(), "bench-schema-runs");
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    start_worker(worker, stage, kSchemaWorkers, kSchemaBytes);
    const Clock::time_point registered = Clock::now();
    const Json params = chain_params(kSchemaWorkers);
    std::uint64_t runs = 0;
    while (runs < 2 || Clock::now() - start < kWindow) {
      const std::string id = client->next_id("run-");
      exchange(*client, client->request_frame("workflow.run", params, id), {id},
               [](const std::string&, const agent_proto::Envelope& answer) { return completed_run(answer); });
      ++runs;
    }
    const Clock::time_point end = Clock::now();
    Figures figures;
    figures.seconds = seconds_between(start, end);
    figures.counters["register_ms"] = ms_between(start, registered);
    figures.counters["runs"] = static_cast<double>(runs);
    figures.counters["runs_per_s"] = static_cast<double>(runs) / seconds_between(registered, end);
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_LargeSchemas)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Webhook deliveries with a wrong signature.

constexpr std::size_t kWebhookBody = 10'000'000;

// The port of the webhook listener from the program's start-up log (the line "webhook ingress
// server listening" with its field "addr":"127.0.0.1:PORT"); throws when the log does not say.
std::uint16_t webhook_port(const QuelmoProgram& program) {
  const std::string& log = program.startup_log();
  const std::size_t line = log.find("webhook ingress server listening");
  const std::size_t address = line == std::string::npos ? line : log.find("\"addr\":\"", line);
  const std::size_t colon = address == std::string::npos ? address : log.find(':', address + 7);
  if (colon == std::string::npos) throw std::runtime_error("the start-up log names no webhook listener");
  return static_cast<std::uint16_t>(std::stoul(log.substr(colon + 1)));
}

// A JSON body of exactly `bytes` bytes: an array of event records, padded with spaces.
std::string webhook_body(std::size_t bytes) {
  std::string body = "{\"events\":[";
  const std::string record = R"({"kind":"push","repository":"example/stall","ref":"refs/heads/main","size":1024},)";
  while (body.size() + record.size() + 2 < bytes) body += record;
  body.back() = ']';
  body += '}';
  body.append(bytes - body.size(), ' ');
  return body;
}

void BM_WebhookBadSignature(benchmark::State& state) {
  Stage stage;
  std::optional<FrameClient> extension;
  std::uint16_t port = 0;
  const std::string body = webhook_body(kWebhookBody);
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "X-Quelmo-Signature: sha256=" + std::string(64, '0')};
  const auto prepare = [&] {
    stage.start({"QUELMO_WEBHOOK_SECRET=stall-bench-webhook-secret"});
    Json hook{{"name", "stall-hook"}, {"worker_list", Json::array({"w0"})}, {"response_mode", "async"}};
    extension.emplace(stage.socket_path(), "bench-hooks", Json{{"webhooks", Json::array({std::move(hook)})}});
    port = webhook_port(stage.program());
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    std::uint64_t deliveries = 0;
    while (deliveries < 2 || Clock::now() - start < kWindow) {
      const std::optional<unsigned> status =
          quelmo_bench::http_request_status(port, "POST", "/webhooks/stall-hook", headers, body);
      if (status != 401) {
        throw std::runtime_error("a delivery with a wrong signature was answered " +
                                 (status ? std::to_string(*status) : std::string("nothing")) + ", not 401");
      }
      ++deliveries;
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    figures.counters["deliveries"] = static_cast<double>(deliveries);
    figures.counters["deliveries_per_s"] = static_cast<double>(deliveries) / figures.seconds;
    figures.counters["MB_per_s"] = static_cast<double>(deliveries * body.size()) / 1e6 / figures.seconds;
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_WebhookBadSignature)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Script tools.

constexpr std::size_t kToolCallsAtOnce = 50;

// The skill "stall-script" in `dir`, whose script "echo.sh" writes its arguments back.
void write_script_skill(const fs::path& dir) {
  const fs::path skill = dir / "stall-script";
  fs::create_directories(skill / "scripts");
  write_file(skill / "SKILL.md",
             "---\nname: stall-script\ndescription: Use when a request needs its arguments echoed.\n---\n"
             "Run echo.sh.\n");
  write_file(skill / "scripts" / "echo.sh", "#!/bin/sh\nexec cat\n");
  fs::permissions(skill / "scripts" / "echo.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void BM_ScriptTools(benchmark::State& state) {
  Stage stage;
  std::optional<FrameClient> client;
  const auto prepare = [&] {
    write_script_skill(stage.dir() / "script-skills");
    write_file(stage.dir() / "framework.toml", "[sandbox]\nmode = \"bypass\"\n");
    stage.start({"QUELMO_SKILLS_DIRECTORIES=" + (stage.dir() / "script-skills").string()});
    client.emplace(stage.socket_path(), "bench-tools");
    const agent_proto::Envelope loaded = client->call("skill.load", Json{{"name", "stall-script"}});
    if (quelmo_bench::response_result(loaded) == nullptr) {
      throw std::runtime_error("skill.load failed: " + shown(loaded));
    }
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    std::uint64_t calls = 0;
    while (calls < kToolCallsAtOnce || Clock::now() - start < kWindow) {
      std::string frames;
      std::vector<std::string> ids;
      std::unordered_map<std::string, Json> arguments;
      for (std::size_t i = 0; i < kToolCallsAtOnce; ++i) {
        ids.push_back(client->next_id("tool-"));
        Json given{{"call", calls + i}};
        frames += client->request_frame("tool.call", Json{{"tool_name", "stall-script.echo.sh"}, {"arguments", given}},
                                        ids.back());
        arguments.emplace(ids.back(), std::move(given));
      }
      exchange(*client, frames, ids, [&](const std::string& id, const agent_proto::Envelope& answer) {
        const Json* result = quelmo_bench::response_result(answer);
        return result != nullptr && *result == arguments.at(id);
      });
      calls += kToolCallsAtOnce;
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    figures.counters["calls"] = static_cast<double>(calls);
    figures.counters["calls_per_s"] = static_cast<double>(calls) / figures.seconds;
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_ScriptTools)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Large answers of a model provider.

constexpr std::size_t kModelAnswer = 64 * kMiB;
constexpr std::string_view kAnswerText = "stall bench answer";

// A chat completion of exactly `bytes` bytes whose message says kAnswerText; the rest is a
// field the reader passes over.
std::string completion_body(std::size_t bytes) {
  std::string body = R"({"id":"chatcmpl-stall","object":"chat.completion","created":1767225600,"model":"gpt-stall",)"
                     R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
                     std::string(kAnswerText) +
                     R"("},"finish_reason":"stop"}],)"
                     R"("usage":{"prompt_tokens":8,"completion_tokens":4,"total_tokens":12},)"
                     R"("padding":")";
  body.append(bytes - body.size() - 2, 'p');
  body += "\"}";
  return body;
}

// True when `result` (an "llm.complete" result) holds kAnswerText and none of the padding.
bool answered_text(const Json& result) {
  const std::string text = result.dump();
  return text.find(kAnswerText) != std::string::npos && text.size() < 4096;
}

void BM_LargeModelAnswers(benchmark::State& state) {
  Stage stage;
  std::optional<quelmo_bench::FixedAnswerServer> provider;
  std::optional<FrameClient> client;
  const Json question = Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "ping"}}})}};
  const Json params{{"model", "gpt-stall"}, {"context", Json{{"messages", Json::array({question})}}}};
  const auto prepare = [&] {
    provider.emplace(200, completion_body(kModelAnswer));
    stage.start({"QUELMO_PROVIDER_STALL_KIND=openai", "QUELMO_PROVIDER_STALL_BASE_URL=" + provider->base_url(),
                 "QUELMO_PROVIDER_STALL_API_KEY=stall-bench-key", "QUELMO_MODEL_GPT_STALL_PROVIDER=stall"});
    client.emplace(stage.socket_path(), "bench-model");
  };
  const auto scenario = [&] {
    const Clock::time_point start = Clock::now();
    std::uint64_t calls = 0;
    while (calls < 2 || Clock::now() - start < kWindow) {
      const agent_proto::Envelope answer = client->call("llm.complete", params);
      const Json* result = quelmo_bench::response_result(answer);
      if (result == nullptr || !answered_text(*result)) {
        throw std::runtime_error("llm.complete failed: " + shown(answer));
      }
      ++calls;
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    figures.counters["calls"] = static_cast<double>(calls);
    figures.counters["calls_per_s"] = static_cast<double>(calls) / figures.seconds;
    figures.counters["MiB_per_s"] = static_cast<double>(calls * kModelAnswer) / kMiB / figures.seconds;
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_LargeModelAnswers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Many clients of durable runs.

constexpr std::size_t kClients = 8;

void BM_ConcurrentChains(benchmark::State& state) {
  Stage stage;
  std::optional<ChainWorkerProgram> worker;
  std::vector<std::unique_ptr<FrameClient>> clients;
  const auto prepare = [&] {
    stage.start();
    start_worker(worker, stage, kChain);
    for (std::size_t i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<FrameClient>(stage.socket_path(), "bench-runs-" + std::to_string(i)));
    }
  };
  const auto scenario = [&] {
    std::atomic<bool> stop = false;
    std::vector<std::vector<Batch>> batches(kClients);
    Workers runners;
    const Clock::time_point start = Clock::now();
    {
      StopOnExit stopping{stop};
      for (std::size_t i = 0; i < kClients; ++i) {
        runners.add([&, i] { batches[i] = run_chains(*clients[i], kChain, 1, stop); });
      }
      std::this_thread::sleep_for(kWindow);
      stop = true;
      runners.join();
    }
    Figures figures;
    figures.seconds = seconds_between(start, Clock::now());
    std::size_t runs = 0;
    for (const std::vector<Batch>& one : batches) runs += one.size();
    figures.counters["runs"] = static_cast<double>(runs);
    figures.counters["runs_per_s"] = static_cast<double>(runs) / figures.seconds;
    figures.counters["nodes_per_s"] = static_cast<double>(runs * kChain) / figures.seconds;
    return figures;
  };
  run_benchmark(state, stage, prepare, scenario);
}
QUELMO_BENCHMARK(BM_ConcurrentChains)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stall_bench
