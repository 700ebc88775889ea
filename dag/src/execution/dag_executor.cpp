#include "agent_dag/execution/dag_executor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/run_on.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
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
std::map<std::string, std::uint32_t> attempt_counts(const Run& run, const std::map<std::string, std::uint32_t>& seeded,
                                                    const std::map<std::string, Json>& seeded_results) {
  std::map<std::string, std::uint32_t> counts = seeded;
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
    if (!run.results.contains(name) || run.results.contains(companion_key(name, "attempts"))
        || seeded_results.contains(name)) {
      continue;
    }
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

DagExecutor DagExecutor::with_seeded_results(std::map<std::string, Json> seeded_results) && {
  seeded_results_ = std::move(seeded_results);
  was_resumed_ = true;
  return std::move(*this);
}

DagExecutor DagExecutor::with_seeded_attempt_counts(std::map<std::string, std::uint32_t> seeded_attempt_counts) && {
  seeded_attempt_counts_ = std::move(seeded_attempt_counts);
  return std::move(*this);
}

namespace {

// Runs `run` and keeps what it gave in `outcome`.
agent_async::Task<void> keep_outcome(agent_async::Task<std::expected<DagResult, FrameworkError>> run,
                                     std::shared_ptr<std::optional<std::expected<DagResult, FrameworkError>>> outcome) {
  *outcome = co_await std::move(run);
}

FrameworkError ended_abnormally(std::exception_ptr fault) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "Workflow run ended abnormally: " + agent_async::describe_exception(fault));
}

// Stops the main loop as a cancellation of the task that runs the run would: the awaiting
// coroutine's own slot holds it while the main loop runs.
struct StopOnCancellation {
  std::shared_ptr<Run> run;

  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) run->stop_main_loop("user_cancelled");
  }
};

}  // namespace

agent_async::Task<std::expected<DagResult, FrameworkError>> DagExecutor::execute(
    std::shared_ptr<const WorkerInvoker> invoker) {
  // No coroutine of its own: the task returned is the run's, so a waiting run keeps no frame of
  // this step.
  return run_on_strand(std::move(invoker), false);
}

agent_async::Task<std::shared_ptr<DagExecutor::Outcome>> DagExecutor::execute_on_strand(
    std::shared_ptr<const WorkerInvoker> invoker, asio::any_io_executor caller) const {
  // The run's own faults (and those of a journal or cost source that throws) end here, as an
  // error value: no exception leaves the executor. A cancellation of the caller reaches the run
  // on its strand. The outcome comes back behind a pointer, so that the awaiting frame does not
  // hold a second result while the run waits.
  auto outcome = std::make_shared<Outcome>();
  const std::exception_ptr fault = co_await agent_async::run_on(
      asio::make_strand(agent_async::io_executor_of(caller)), keep_outcome(run_on_strand(std::move(invoker), true), outcome));
  if (fault || !*outcome) *outcome = std::unexpected(ended_abnormally(fault));
  co_return outcome;
}

agent_async::Task<std::expected<DagResult, FrameworkError>> DagExecutor::run_on_strand(
    std::shared_ptr<const WorkerInvoker> invoker, bool on_own_strand) const {
  if (!on_own_strand) {
    // One thread runs every task of the io_context: the run needs no strand of its own and goes
    // on in this coroutine, whose cancellation it sees. Otherwise it runs on a strand of its own.
    auto caller = co_await asio::this_coro::executor;
    if (!agent_async::runs_on_one_thread(caller)) {
      std::shared_ptr<Outcome> outcome = co_await execute_on_strand(std::move(invoker), std::move(caller));
      co_return std::move(**outcome);
    }
  }
  std::exception_ptr fault;
  try {
    auto started = co_await start_run(std::move(invoker));
    if (!started) co_return std::unexpected(std::move(started).error());
    std::shared_ptr<Run> run = std::move(*started);
    std::optional<std::string> stop_reason = co_await drive_run(run);
    std::unique_ptr<DagResult> result = co_await settle_run(std::move(run), std::move(stop_reason));
    co_return std::move(*result);
  } catch (...) {
    fault = std::current_exception();
  }
  co_return std::unexpected(ended_abnormally(fault));
}

agent_async::Task<std::expected<std::shared_ptr<Run>, FrameworkError>> DagExecutor::start_run(
    std::shared_ptr<const WorkerInvoker> invoker) const {
  // Validation and set-up: a refused graph sends no event and writes no journal row.
  const agent_proto::ValidationReport& report = layout_->validation();
  if (!report.valid) co_return std::unexpected(validation_refusal(report));
  // The topology and plans come from the layout, worked out by the first run of the graph; a
  // limit of 0 is refused before them, as a scheduler refuses it.
  std::shared_ptr<const RunPlans> plans;
  if (max_parallel_ != 0) {
    auto shared = layout_->plans();
    if (!shared) co_return std::unexpected(std::move(shared).error());
    plans = std::move(*shared);
  }
  auto scheduler = Scheduler::create(plans ? plans->topology : nullptr, max_parallel_);
  if (!scheduler) co_return std::unexpected(std::move(scheduler).error());
  auto strand = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(*this, dag_, std::move(plans), std::move(*scheduler), std::move(invoker), strand);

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

  const DagEvent started = DagEvent::DagStarted{dag_id};
  DagEvent sent_started = started;
  if (auto full = offer_event(*run, std::move(sent_started))) co_await send_event(*run, std::move(*full));
  co_await journal_run(*run, started);
  co_return run;
}

agent_async::Task<std::optional<std::string>> DagExecutor::drive_run(std::shared_ptr<Run> run) const {
  // The main loop runs as a task of its own whose cancellation slot is the run's stop signal:
  // the time limit, the cancellation signal and a cancellation of the awaiting coroutine each
  // stop it where it waits (the first to come names the reason), and the wait here ends once it
  // has returned. Nothing else waits meanwhile: the time limit is a timer's handler and the
  // signal a watch, neither a coroutine.
  auto strand = co_await asio::this_coro::executor;
  // The listener is made before the signal's record is read, so a cancellation is seen whether
  // it came before the run started (the record) or comes while the main loop runs (the
  // listener); one that came before the main loop ends the run before any node is dispatched.
  std::optional<agent_async::Notify::Listener> listener;
  if (cancel_token_) listener = cancel_token_->listen();
  if (cancel_token_ && cancel_token_->has_notified()) co_return "user_cancelled";
  std::optional<agent_async::Notify::Watch> watch;
  if (listener) watch.emplace(listener->watch(strand, [run] { run->stop_main_loop("user_cancelled"); }));
  // Made only for a run with a time limit: the frame of a waiting run holds just the pointer.
  std::unique_ptr<asio::steady_timer> deadline;
  if (dag_timeout_ms) {
    deadline = std::make_unique<asio::steady_timer>(strand, agent_async::timer_ms(*dag_timeout_ms));
    deadline->async_wait([run](const boost::system::error_code& error) {
      if (!error) run->stop_main_loop("timeout");
    });
  }
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.slot().is_connected()) cancellation.slot().template emplace<StopOnCancellation>(StopOnCancellation{run});
  auto [fault] = co_await asio::co_spawn(strand, run_main_loop(run),
                                         asio::bind_cancellation_slot(run->stop.slot(), asio::as_tuple(asio::use_awaitable)));
  if (deadline) deadline->cancel();
  watch.reset();
  if (run->stop_reason) {
    run->in_flight.abort_all();
    co_return run->stop_reason;
  }
  if (fault) std::rethrow_exception(fault);
  co_return std::nullopt;
}

agent_async::Task<std::unique_ptr<DagResult>> DagExecutor::settle_run(std::shared_ptr<Run> run,
                                                                      std::optional<std::string> stop_reason) const {
  // Settling: status, end event, cost, lists and counts.
  const ResultMap results = public_results(run->results);
  auto settled = std::make_unique<DagResult>();
  DagResult& result = *settled;
  DagEvent end;
  if (stop_reason) {
    result.status = DagStatus::cancelled;
    end = DagEvent::DagCancelled{results, stop_reason};
  } else if (!run->errors.empty()) {
    result.status = DagStatus::failed;
    end = DagEvent::DagFailed{run->errors.first(), results};
  } else {
    result.status = DagStatus::completed;
    end = DagEvent::DagCompleted{results};
  }
  DagEvent sent_end = end;
  if (auto full = offer_event(*run, std::move(sent_end))) co_await send_event(*run, std::move(*full));
  co_await journal_run(*run, end);
  if (cost_source_) result.total_cost = co_await cost_source_(dag_id);
  result.node_results = results;
  for (const auto& [node, error] : run->errors.all()) result.node_errors.emplace(run->name(node), error);
  result.skipped_nodes = run->scheduler.names_in(NodeStatus::skipped);
  result.cancelled_nodes = run->scheduler.names_in(NodeStatus::cancelled);
  result.was_resumed = was_resumed_;
  result.node_attempt_counts = attempt_counts(*run, seeded_attempt_counts_, seeded_results_);
  co_return settled;
}

}  // namespace agent_dag::execution
