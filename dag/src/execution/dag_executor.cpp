#include "agent_dag/execution/dag_executor.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/run_on.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/json/text_length.hpp"
#include "main_loop.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

namespace asio = boost::asio;

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::NodeStatus;

namespace {

// "dag-" and 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_run_id() {
  std::string hex;
  if (auto uuid = agent_proto::id::new_uuid_v4_hex()) {
    hex = std::move(*uuid);
  } else {
    // The cryptographic source failed; a run id only has to be unlikely to repeat.
    std::random_device device;
    constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) hex.push_back(kDigits[device() % 16]);
  }
  return "dag-" + hex;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Attempt counts: the seeded ones, plus every "{node}#attempts" entry (its low 32 bits), plus one
// for each node with an output but no such entry that was not seeded.
std::map<std::string, std::uint32_t> attempt_counts(const Run& run) {
  std::map<std::string, std::uint32_t> counts;
  if (run.seeds) counts = run.seeds->attempt_counts;
  constexpr std::string_view kSuffix = "#attempts";
  run.results.for_each([&counts, kSuffix](const std::string& key, const transform::SharedJson& value) {
    if (key.size() < kSuffix.size() || key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return;
    if (!value) return;
    std::uint64_t attempts = 0;
    if (value->is_number_unsigned()) {
      attempts = value->get<std::uint64_t>();
    } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      attempts = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else {
      return;
    }
    auto& count = counts[key.substr(0, key.size() - kSuffix.size())];
    count = saturating_add(count, attempts & 0xFFFFFFFFULL);
  });
  for (NodeId node = 0; node < run.topology->size(); ++node) {
    const std::string& name = run.name(node);
    const bool was_seeded = run.seeds && run.seeds->seeded[node];
    if (!run.results.contains(name) || run.results.contains(companion_key(name, "attempts")) || was_seeded) continue;
    auto& count = counts[name];
    count = saturating_add(count, 1);
  }
  return counts;
}

}  // namespace

FrameworkError validation_refusal(const agent_proto::ValidationReport& report) {
  const bool names_an_edge = std::any_of(report.errors.begin(), report.errors.end(),
                                         [](const auto& entry) { return entry.source && entry.target; });
  return FrameworkError(names_an_edge ? FrameworkErrorCode::BindingSchemaMismatch : FrameworkErrorCode::DagValidationFailed,
                        "DAG validation failed with " + std::to_string(report.errors.size()) + " errors")
      .with_details(agent_proto::encoding::to_json(report));
}

DagExecutor::DagExecutor(graph::DagGraph dag, Json input, std::uint32_t max_parallel,
                         agent_proto::BudgetLimit budget_limit, DagEventSender events)
    : DagExecutor(std::make_shared<const RunLayout>(std::move(dag)), std::move(input), max_parallel,
                  std::move(budget_limit), std::move(events)) {}

DagExecutor::DagExecutor(std::shared_ptr<const RunLayout> layout, Json input, std::uint32_t max_parallel,
                         agent_proto::BudgetLimit budget_limit, DagEventSender events)
    : dag_id(new_run_id()),
      layout_(std::move(layout)),
      dag_(layout_, &layout_->graph()),
      input_(std::make_shared<const Json>(std::move(input))),
      max_parallel_(max_parallel),
      budget_limit_(std::move(budget_limit)),
      events_(std::move(events)) {}

DagExecutor DagExecutor::with_journal(std::shared_ptr<journal::RunJournal> journal) && {
  journal_ = std::move(journal);
  return std::move(*this);
}

DagExecutor DagExecutor::with_cost_source(CostSource cost_source) && {
  cost_source_ = std::move(cost_source);
  return std::move(*this);
}

DagExecutor DagExecutor::with_cancel_token(std::shared_ptr<agent_async::Notify> cancel_token) && {
  cancel_token_ = std::move(cancel_token);
  return std::move(*this);
}

DagExecutor DagExecutor::with_worker_caller(std::shared_ptr<const WorkerCaller> caller) && {
  worker_caller_ = std::move(caller);
  return std::move(*this);
}

DagExecutor DagExecutor::with_preparation_pool(std::shared_ptr<agent_async::BlockingPool> pool) && {
  preparation_pool_ = std::move(pool);
  return std::move(*this);
}

DagExecutor DagExecutor::with_seeded_results(std::map<std::string, Json> seeded_results) && {
  seeded_results_ = std::move(seeded_results);
  was_resumed_ = true;
  return std::move(*this);
}

DagExecutor DagExecutor::with_seeded_attempt_counts(std::map<std::string, std::uint32_t> seeded_attempt_counts) && {
  seeded_attempt_counts_ = std::move(seeded_attempt_counts);
  return std::move(*this);
}

// The steps of a run, each a coroutine of its own so that what one holds is not kept while
// another waits. Named rather than anonymous: the frames of the run hold these types.
namespace run_steps {

FrameworkError ended_abnormally(std::exception_ptr fault) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "Workflow run ended abnormally: " + agent_async::describe_exception(fault));
}

// A run refused before it started.
template <class Answer>
agent_async::Task<std::expected<Answer, FrameworkError>> refused(FrameworkError error) {
  co_return std::unexpected(std::move(error));
}

// Stops the main loop as a cancellation of the task that runs the run would: the awaiting
// coroutine's own slot holds it while the main loop runs.
struct StopOnCancellation {
  std::shared_ptr<Run> run;

  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) run->stop_main_loop("user_cancelled");
  }
};

// What stops the main loop from outside while it runs: the cancellation signal's watch and the
// time limit's timer (made only for a run with a time limit). Disarmed when it goes.
struct RunStops {
  RunStops() = default;
  RunStops(RunStops&&) noexcept = default;
  RunStops& operator=(RunStops&&) noexcept = default;
  ~RunStops() { disarm(); }

  // Cancels the timer and drops the watch: nothing stops the main loop from now on.
  void disarm() {
    if (deadline) deadline->cancel();
    deadline.reset();
    watch.reset();
  }

  // A cancellation that came before the main loop: the run ends before any node is dispatched.
  bool cancelled_before = false;
  std::optional<agent_async::Notify::Watch> watch;
  std::unique_ptr<asio::steady_timer> deadline;
};

// Arms the stops of `run` on its strand. The listener is made before the signal's record is
// read, so a cancellation is seen whether it came before the run started (the record) or comes
// while the main loop runs (the listener).
RunStops arm_stops(const std::shared_ptr<Run>& run) {
  RunStops stops;
  std::optional<agent_async::Notify::Listener> listener;
  if (run->cancel_token) listener = run->cancel_token->listen();
  if (run->cancel_token && run->cancel_token->has_notified()) {
    stops.cancelled_before = true;
    return stops;
  }
  if (listener) stops.watch.emplace(listener->watch(run->strand, [run] { run->stop_main_loop("user_cancelled"); }));
  if (run->timeout_ms) {
    stops.deadline = std::make_unique<asio::steady_timer>(run->strand, agent_async::timer_ms(*run->timeout_ms));
    stops.deadline->async_wait([run](const boost::system::error_code& error) {
      if (!error) run->stop_main_loop("timeout");
    });
  }
  return stops;
}

// True when one thread runs every task of the awaiting coroutine's io_context.
agent_async::Task<bool> runs_here() {
  auto caller = co_await asio::this_coro::executor;
  co_return agent_async::runs_on_one_thread(caller);
}

// Makes a cancellation of the awaiting coroutine stop the main loop, for as long as nothing else
// of the awaiting coroutine's takes its slot.
agent_async::Task<void> stop_on_cancellation(const std::shared_ptr<Run>& run) {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.slot().is_connected()) cancellation.slot().template emplace<StopOnCancellation>(StopOnCancellation{run});
}

// "dag_started" once the queue had no room, and its journal row.
agent_async::Task<void> finish_announcing(Run& run, std::optional<DagEvent> full) {
  const DagEvent started = DagEvent::DagStarted{run.run_id};
  if (full) co_await send_event(run, std::move(*full));
  co_await journal_run(run, started);
}

// Sends the run's "dag_started" and writes its journal row: none when that is done at once (no
// journal, room in the queue), otherwise the task that finishes it.
std::optional<agent_async::Task<void>> announce_start(Run& run) {
  auto full = offer_event(run, DagEvent::DagStarted{run.run_id});
  if (!full && !run.journal) return std::nullopt;
  return finish_announcing(run, std::move(full));
}

// Binds the run to the strand of the awaiting coroutine and announces it.
agent_async::Task<void> start_driving(Run& run) {
  auto strand = co_await asio::this_coro::executor;
  run.bind_strand(strand);
  std::optional<agent_async::Task<void>> announcing = announce_start(run);
  if (announcing) co_await std::move(*announcing);
}

// Whether the results together have a text as long as a large frame's (a bounded walk).
bool results_are_large(const transform::NodeResults& results) {
  agent_proto::json::TextLength length(agent_proto::codec::kLargeFrameBytes);
  bool large = false;
  results.for_each([&length, &large](const std::string& key, const transform::SharedJson& value) {
    if (!large && value) large = length.add_bytes(key.size()) || length.add(*value);
  });
  return large;
}

// Settling, once the main loop has ended or was stopped: status, end event, cost, lists and
// counts, left in `run.result`.
agent_async::Task<void> settle_run(Run& run) {
  auto settled = std::make_unique<DagResult>();
  DagResult& result = *settled;
  DagEvent end;
  DagEvent sent_end;
  // The results go into the end event, its copy sent to the receiver, and the result: large
  // results are copied on the preparation pool. Nothing the copies read changes once the main
  // loop has ended.
  const transform::NodeResults snapshot = run.results;
  const std::function<void()> build = [&run, &snapshot, &result, &end, &sent_end] {
    ResultMap results = public_results(snapshot);
    if (run.stop_reason) {
      result.status = DagStatus::cancelled;
      end = DagEvent::DagCancelled{results, std::string(*run.stop_reason)};
    } else if (!run.errors.empty()) {
      result.status = DagStatus::failed;
      end = DagEvent::DagFailed{run.errors.first(), results};
    } else {
      result.status = DagStatus::completed;
      end = DagEvent::DagCompleted{results};
    }
    sent_end = end;
    result.node_results = std::move(results);
  };
  run.large_values = run.preparation_pool &&
                     (results_are_large(snapshot) || (run.input && agent_proto::codec::is_large_value(*run.input)));
  if (run.large_values) {
    co_await run.preparation_pool->run(build);
  } else {
    build();
  }
  if (auto full = offer_event(run, std::move(sent_end))) co_await send_event(run, std::move(*full));
  co_await journal_run(run, end);
  if (run.cost_source) result.total_cost = co_await run.cost_source(run.run_id);
  for (const auto& [node, error] : run.errors.all()) result.node_errors.emplace(run.name(node), error);
  result.skipped_nodes = run.scheduler.names_in(NodeStatus::skipped);
  result.cancelled_nodes = run.scheduler.names_in(NodeStatus::cancelled);
  result.was_resumed = run.was_resumed;
  result.node_attempt_counts = attempt_counts(run);
  run.result = std::move(settled);
  if (run.large_values) agent_async::destroy_on(*run.preparation_pool, std::move(end));
}

// Runs the main loop of `run` as a task of its own on the run's strand, its cancellation slot the
// run's stop signal, as an operation completing with `void(std::exception_ptr)` once it has
// returned (with the exception that ended it, if any).
template <class Token>
auto async_main_loop(Run& run, Token&& token) {
  auto initiate = [](auto handler, Run* running) {
    asio::cancellation_slot slot = running->stop.slot();
    const asio::any_io_executor strand = running->strand;
    asio::co_spawn(strand, run_main_loop(running->shared_from_this()), asio::bind_cancellation_slot(slot, std::move(handler)));
  };
  return asio::async_initiate<Token, void(std::exception_ptr)>(initiate, token, &run);
}

// The answer of a run that ended (with `fault` when it threw): its result, or its abnormal end.
// `keep` is released first.
template <class Answer>
struct AnswerOf {
  std::shared_ptr<void> keep;

  // Releases `keep` now, before the answer is made.
  void release() { keep.reset(); }

  std::expected<Answer, FrameworkError> operator()(Run& run, std::exception_ptr fault) {
    keep.reset();
    if (fault || !run.result) return std::unexpected(ended_abnormally(fault));
    if constexpr (std::is_same_v<Answer, DagResult>) {
      return std::move(*run.result);
    } else {
      return agent_proto::encoding::to_json(*run.result);
    }
  }
};

// `finish` of a run whose values are large (`Run::large_values`), made on its preparation pool:
// the answer may copy the results, and the run's result is freed there. On the run's own strand
// (`on_strand`), its input and results are taken out of the run and freed there too; from another
// executor they are left to the run, whose strand may still touch them. What `finish` keeps is
// released here first.
template <class Finish>
agent_async::Task<std::invoke_result_t<Finish&, Run&, std::exception_ptr>> finish_on_pool(std::shared_ptr<Run> run,
                                                                                         Finish finish,
                                                                                         std::exception_ptr fault,
                                                                                         bool on_strand) {
  finish.release();
  std::optional<std::invoke_result_t<Finish&, Run&, std::exception_ptr>> answer;
  std::shared_ptr<const Json> input;
  transform::NodeResults results;
  if (on_strand) {
    input = std::move(run->input);
    results = std::move(run->results);
  }
  std::function<void()> work = [&answer, &finish, &run, &fault, &input, &results] {
    answer.emplace(finish(*run, fault));
    run->result.reset();
    input.reset();
    results = transform::NodeResults();
  };
  co_await run->preparation_pool->run(std::move(work));
  co_return std::move(*answer);
}

// The end of a run driven on a strand of its own: its fault goes on to the awaiting coroutine.
struct PassOnFault {
  void operator()(Run&, std::exception_ptr fault) const {
    if (fault) std::rethrow_exception(fault);
  }
};

agent_async::Task<std::exception_ptr> drive_on_own_strand(const std::shared_ptr<Run>& run);

// The run, from "dag_started" to its settling, and what `finish` makes of it once it has ended
// (with the exception that ended it, if one did). The run goes on the awaiting coroutine's strand
// when one thread runs every task of the io_context (it then needs no strand of its own, and sees
// the awaiting coroutine's cancellation), otherwise, unless `on_own_strand`, on a strand of its
// own. The main loop runs as a task of its own whose cancellation slot is the run's stop signal:
// the time limit, the cancellation signal and a cancellation of the awaiting coroutine each stop
// it where it waits (the first to come names the reason), and the wait here ends once it has
// returned. Nothing else waits meanwhile: the time limit is a timer's handler and the signal a
// watch, neither a coroutine; this frame is what a run keeps of its steps while its dispatches
// work.
template <class Finish>
agent_async::Task<std::invoke_result_t<Finish&, Run&, std::exception_ptr>> drive(std::shared_ptr<Run> run, Finish finish,
                                                                                bool on_own_strand) {
  if (!on_own_strand) {
    const bool here = co_await runs_here();
    if (!here) {
      const std::exception_ptr ended = co_await drive_on_own_strand(run);
      if constexpr (!std::is_void_v<std::invoke_result_t<Finish&, Run&, std::exception_ptr>>) {
        if (run->large_values) co_return co_await finish_on_pool(run, std::move(finish), ended, false);
      }
      co_return finish(*run, ended);
    }
  }
  // Every local here is kept for the run's whole length: few, and small.
  std::exception_ptr fault;
  try {
    co_await start_driving(*run);
    RunStops stops = arm_stops(run);
    if (stops.cancelled_before) {
      run->stop_reason = "user_cancelled";
    } else {
      co_await stop_on_cancellation(run);
      auto [ended] = co_await async_main_loop(*run, asio::as_tuple(asio::deferred));
      stops.disarm();
      if (run->stop_reason) {
        run->in_flight.abort_all();
      } else if (ended) {
        std::rethrow_exception(ended);
      }
    }
    co_await settle_run(*run);
  } catch (...) {
    fault = std::current_exception();
  }
  run->span.end();
  if constexpr (!std::is_void_v<std::invoke_result_t<Finish&, Run&, std::exception_ptr>>) {
    if (run->large_values) co_return co_await finish_on_pool(run, std::move(finish), fault, true);
  }
  co_return finish(*run, fault);
}

// The run on a strand of its own, awaited from another executor; the exception that ended it.
agent_async::Task<std::exception_ptr> drive_on_own_strand(const std::shared_ptr<Run>& run) {
  auto caller = co_await asio::this_coro::executor;
  co_return co_await agent_async::run_on(asio::make_strand(agent_async::io_executor_of(caller)),
                                         drive(run, PassOnFault{}, true));
}

// The whole run, awaited by the caller, answered as `Answer`; `keep` is released once it has
// ended. The run's own faults (and those of a journal or cost source that throws) end here, as an
// error value: no exception leaves the executor.
template <class Answer>
agent_async::Task<std::expected<Answer, FrameworkError>> run_to_end(std::shared_ptr<Run> run, std::shared_ptr<void> keep) {
  return drive(std::move(run), AnswerOf<Answer>{std::move(keep)}, false);
}

}  // namespace run_steps

template <class Answer>
agent_async::Task<std::expected<Answer, FrameworkError>> DagExecutor::prepare_on_pool(
    DagExecutor executor, std::shared_ptr<const WorkerInvoker> invoker, std::shared_ptr<void> keep) {
  const std::shared_ptr<const RunLayout> layout = executor.layout_;
  std::function<void()> work = [&layout] { layout->prepare(); };
  co_await executor.preparation_pool_->run(std::move(work));
  auto run = executor.prepare_or_refuse(std::move(invoker));
  if (!run) co_return std::unexpected(std::move(run).error());
  co_return co_await run_steps::run_to_end<Answer>(std::move(*run), std::move(keep));
}

agent_async::Task<std::expected<DagResult, FrameworkError>> DagExecutor::execute(
    std::shared_ptr<const WorkerInvoker> invoker) {
  if (preparation_pool_ && layout_->costly_to_prepare()) {
    return prepare_on_pool<DagResult>(std::move(*this), std::move(invoker), nullptr);
  }
  // Validation and set-up need no coroutine: a refused graph sends no event and writes no
  // journal row, and the task returned is the run's own.
  auto run = prepare_or_refuse(std::move(invoker));
  if (!run) return run_steps::refused<DagResult>(std::move(run).error());
  return run_steps::run_to_end<DagResult>(std::move(*run), nullptr);
}

agent_async::Task<std::expected<Json, FrameworkError>> DagExecutor::execute_json(
    std::shared_ptr<const WorkerInvoker> invoker, std::shared_ptr<void> keep) {
  if (preparation_pool_ && layout_->costly_to_prepare()) {
    return prepare_on_pool<Json>(std::move(*this), std::move(invoker), std::move(keep));
  }
  auto run = prepare_or_refuse(std::move(invoker));
  if (!run) return run_steps::refused<Json>(std::move(run).error());
  return run_steps::run_to_end<Json>(std::move(*run), std::move(keep));
}

std::expected<std::shared_ptr<Run>, FrameworkError> DagExecutor::prepare_or_refuse(
    std::shared_ptr<const WorkerInvoker> invoker) const {
  try {
    return prepare_run(std::move(invoker));
  } catch (...) {
    return std::unexpected(run_steps::ended_abnormally(std::current_exception()));
  }
}

std::expected<std::shared_ptr<Run>, FrameworkError> DagExecutor::prepare_run(
    std::shared_ptr<const WorkerInvoker> invoker) const {
  // The graph's validation comes from the layout, made by the first run of the graph.
  const agent_proto::ValidationReport& report = layout_->validation();
  if (!report.valid) return std::unexpected(validation_refusal(report));
  // The topology and plans come from the layout, worked out by the first run of the graph; a
  // limit of 0 is refused before them, as a scheduler refuses it.
  std::shared_ptr<const RunPlans> plans;
  if (max_parallel_ != 0) {
    auto shared = layout_->plans();
    if (!shared) return std::unexpected(std::move(shared).error());
    plans = std::move(*shared);
  }
  auto scheduler = Scheduler::create(plans ? plans->topology : nullptr, max_parallel_);
  if (!scheduler) return std::unexpected(std::move(scheduler).error());
  auto run = std::make_shared<Run>(*this, dag_, std::move(plans), std::move(*scheduler), std::move(invoker));
  run->span = agent_log::Span::open(agent_log::Level::info, kLogTarget, "run",
                                    {{"dag_id", dag_id}, {"durable", journal_ != nullptr}, {"resumed", was_resumed_}},
                                    parent_span);

  // Seeds of a resumed run: completed before anything is dispatched, without events or rows, and
  // entered into the completed order in topological order so that they can win races.
  if (!seeded_results_.empty()) {
    std::vector<std::pair<std::uint32_t, NodeId>> seeded;
    for (const auto& [name, value] : seeded_results_) {
      const auto node = run->topology->find(name);
      if (!node) continue;
      run->results.set(name, value);
      run->scheduler.mark_completed(*node);
      seeded.emplace_back(run->topology->rank(*node).value_or(std::numeric_limits<std::uint32_t>::max()), *node);
    }
    std::sort(seeded.begin(), seeded.end());
    for (const auto& [rank, node] : seeded) run->completed.append(node);
  }
  return run;
}

}  // namespace agent_dag::execution
