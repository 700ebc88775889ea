#include "dispatch.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_dag/execution/worker_dispatch.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/validator.hpp"
#include "node_plan.hpp"

namespace agent_dag::execution {

namespace asio = boost::asio;

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// The pieces of a dispatch. Named (not anonymous) because the frames of the exported coroutines
// hold them.
namespace dispatch_parts {

constexpr std::string_view kCancelled = "the task was cancelled";

// A worker call that outlasted the node's time limit: the dispatch ends with `error`, never retried.
struct TimedOut {
  FrameworkError error;
};

// How a worker call's task ended: with its result, abnormally (the description), or not in time.
using CallEnd = std::variant<WorkerResult, std::string, TimedOut>;

// How a wait for a worker call ended.
enum class CallWait : std::uint8_t { ended, timed_out, cancelled };

// One worker call, running as a task of its own on the executor of the dispatch that made it
// (the run's strand). The call's state is touched only on that strand: by the call's completion,
// by the waiting dispatch and by an abort. An aborted call is not waited for, and its end is
// dropped.
class WorkerCall {
 public:
  // Starts the call of `worker` with `input` on `executor`, which must be the strand the caller
  // runs on. An exception thrown by the invoker itself passes to the caller.
  WorkerCall(const WorkerInvoker& invoker, std::string worker, Json input, const asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {
    auto task = invoker(std::move(worker), std::move(input));
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state_->abort.slot(), [state = state_](std::exception_ptr error,
                                                                                       WorkerResult result) {
                     if (error) {
                       state->end.emplace(std::in_place_index<1>, agent_async::describe_exception(error));
                     } else {
                       state->end.emplace(std::in_place_index<0>, std::move(result));
                     }
                     static_cast<void>(state->ended.try_send(boost::system::error_code{}));
                   }));
  }

  // Waits for the call's end; with a deadline, at most until then.
  agent_async::Task<CallWait> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (state_->end) co_return CallWait::ended;
    if (!deadline) {
      auto [error] = co_await state_->ended.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return error ? CallWait::cancelled : CallWait::ended;
    }
    asio::steady_timer timer(state_->ended.get_executor(), *deadline);
    auto [order, receive_error, timer_error] =
        co_await asio::experimental::make_parallel_group(state_->ended.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
    static_cast<void>(timer_error);
    if (state_->end) co_return CallWait::ended;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return CallWait::cancelled;
    co_return order[0] == 0 && !receive_error ? CallWait::ended : CallWait::timed_out;
  }

  [[nodiscard]] CallEnd take() { return std::move(*state_->end); }

  // Asks the call's task to stop at its next wait; nothing when it has ended.
  void abort() {
    if (!state_->end) state_->abort.emit(asio::cancellation_type::terminal);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : ended(executor, 1) {}
    std::optional<CallEnd> end;
    asio::experimental::channel<void(boost::system::error_code)> ended;
    asio::cancellation_signal abort;
  };

  std::shared_ptr<State> state_;
};

// Where a dispatch stands, shared with the completion of its task: the attempt in progress, and
// whether the worker call is being awaited inline. An exception that ends the task during such a
// call is the worker's abnormal end; any other is the dispatch task's own.
struct DispatchProgress {
  std::uint32_t attempts = 0;
  bool in_worker_call = false;
};

// What the dispatch of a node does between two attempts besides waiting.
class RetryObserver {
 public:
  virtual ~RetryObserver() = default;
  // Before the wait: the failed attempt's error.
  virtual agent_async::Task<void> before_wait(const FrameworkError& error) = 0;
  // After the wait, before the next call.
  virtual void after_wait() = 0;
};

struct AttemptsEnd {
  WorkerResult result;
  std::uint32_t attempts = 0;
};

// The span of the `attempt`-th worker call of `node` (of `instance`, null for none) in `run`:
// "node" {node, worker, attempt} under the run's span, the attempt numbered as the journal
// numbers it.
agent_log::Span open_attempt_span(const Run& run, NodeId node, const FanOutInstance* instance, std::uint32_t attempt) {
  const std::string& name = instance != nullptr ? instance->label : run.name(node);
  return agent_log::Span::open(agent_log::Level::info, kLogTarget, "node",
                               {{"node", name}, {"worker", run.node(node).worker_name},
                                {"attempt", journal_attempt(run, node, attempt)}},
                               run.span.context());
}

// Where the spans of a dispatch's worker calls go: under its run's span, or nowhere for a
// dispatch that belongs to no run. Borrowed for the dispatch's length.
struct AttemptSpans {
  const Run* run = nullptr;
  NodeId node = 0;
  const FanOutInstance* instance = nullptr;

  [[nodiscard]] agent_log::Span open(std::uint32_t attempt) const {
    if (run == nullptr) return agent_log::Span();
    return open_attempt_span(*run, node, instance, attempt);
  }
};

FrameworkError panicked(std::string_view what, std::string_view description) {
  return FrameworkError(FrameworkErrorCode::WorkerExecutionError, std::string(what) + " task panicked: " + std::string(description));
}

// The output after the node's output policies, or their failure; `check` is the compiled output
// schema of the policies (`output_check_of`), none when they have nothing to do.
WorkerResult checked_output(const graph::DagNodeInfo& node, Json output,
                            const std::optional<agent_proto::schema::CompiledSchema>& check) {
  if (!check) return output;
  auto enforced = agent_proto::schema::enforce_validation_policies(output, node.output_schema, node.validation_policies,
                                                                   *check);
  if (!enforced) {
    return std::unexpected(FrameworkError::policy_validation_failed(node.name, "output", std::move(enforced).error()));
  }
  return output;
}

// One call of the node's worker: a task of its own when the call has a time limit (so that a call
// that outlasts it is left behind) or when nobody tracks the dispatch's progress; otherwise the
// worker's task is awaited inline, which its abnormal end leaves through `progress`. None when
// the awaiting coroutine was cancelled.
agent_async::Task<std::optional<CallEnd>> call_worker(const WorkerInvoker& invoker, const graph::DagNodeInfo& node,
                                                     const Json& input, DispatchProgress* progress) {
  if (progress != nullptr && !node.timeout_ms) {
    auto task = invoker(node.worker_name, input);
    progress->in_worker_call = true;
    WorkerResult result = co_await std::move(task);
    progress->in_worker_call = false;
    co_return CallEnd(std::in_place_index<0>, std::move(result));
  }
  auto executor = co_await asio::this_coro::executor;
  std::optional<WorkerCall> started;
  try {
    started.emplace(invoker, node.worker_name, input, executor);
  } catch (...) {
    // A dispatch task ends with an invoker that throws; a call made inline (a loop member's) has
    // no task to end, so the call itself ends abnormally.
    if (progress != nullptr) throw;
    co_return CallEnd(std::in_place_index<1>, agent_async::describe_exception(std::current_exception()));
  }
  WorkerCall& call = *started;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (node.timeout_ms) deadline = agent_async::deadline_after(*node.timeout_ms);
  const CallWait waited = co_await call.wait(deadline);
  if (waited == CallWait::cancelled) {
    call.abort();
    co_return std::nullopt;
  }
  if (waited == CallWait::timed_out) {
    call.abort();
    co_return CallEnd(TimedOut{FrameworkError(FrameworkErrorCode::WorkerTimeout,
                                              "Worker '" + node.worker_name + "' exceeded per-node timeout of "
                                                  + std::to_string(*node.timeout_ms) + "ms")});
  }
  co_return call.take();
}

// The attempt loop of one dispatch. None when the awaiting coroutine was cancelled. With
// `failed_first`, the first attempt has been made already (by `spawn_worker`, without this loop)
// and failed with that retryable error: the loop goes on with its wait before the second.
agent_async::Task<std::optional<AttemptsEnd>> run_attempts(const WorkerInvoker& invoker, const graph::DagNodeInfo& node,
                                                           const Json& input,
                                                           const std::optional<agent_proto::schema::CompiledSchema>& output_check,
                                                           RetryObserver* observer, DispatchProgress* progress,
                                                           AttemptSpans spans,
                                                           std::optional<FrameworkError> failed_first = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  std::uint32_t attempts = failed_first ? 1 : 0;
  std::uint64_t delay = node.retry.backoff_ms;
  // The error of the attempt that is retried next, while its wait is still to come.
  std::optional<FrameworkError> retrying = std::move(failed_first);
  for (;;) {
    if (retrying) {
      if (observer != nullptr) co_await observer->before_wait(*retrying);
      retrying.reset();
      asio::steady_timer timer(executor, agent_async::timer_ms(delay));
      auto [slept] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (slept) co_return std::nullopt;
      delay = next_backoff_delay(delay, node.retry.backoff_multiplier);
      if (observer != nullptr) observer->after_wait();
    }
    ++attempts;
    if (progress != nullptr) progress->attempts = attempts;
    agent_log::Span span = spans.open(attempts);
    auto called = co_await call_worker(invoker, node, input, progress);
    span.end();
    if (!called) co_return std::nullopt;
    CallEnd end = std::move(*called);
    if (auto* description = std::get_if<std::string>(&end)) {
      co_return AttemptsEnd{std::unexpected(panicked("Worker", *description)), attempts};
    }
    // The time limit ends the dispatch whatever the retry policy lists.
    if (auto* timed_out = std::get_if<TimedOut>(&end)) {
      co_return AttemptsEnd{std::unexpected(std::move(timed_out->error)), attempts};
    }
    WorkerResult result = std::move(std::get<WorkerResult>(end));
    if (result) co_return AttemptsEnd{checked_output(node, std::move(*result), output_check), attempts};
    if (attempts >= node.retry.max_attempts || !node.retry.should_retry(result.error())) {
      co_return AttemptsEnd{std::move(result), attempts};
    }
    retrying = std::move(result).error();
  }
}

// The retries of a node's dispatch task: each failed attempt that is retried is sent as
// "node_failed" and counted under "{node}#attempts".
class DispatchRetries final : public RetryObserver {
 public:
  DispatchRetries(Run& run, NodeId node, const std::optional<FanOutInstance>& instance)
      : run_(run), node_(node), instance_(instance) {}

  agent_async::Task<void> before_wait(const FrameworkError& error) override {
    std::optional<std::string> label;
    if (instance_) label = instance_->label;
    DagEvent failed = DagEvent::NodeFailed{run_.name(node_), std::move(label), error, run_.scope_of(node_)};
    if (auto full = offer_event(run_, std::move(failed))) co_await send_event(run_, std::move(*full));
  }

  void after_wait() override {
    const std::string key = companion_key(run_.name(node_), "attempts");
    const Json* count = run_.results.find(key);
    if (count == nullptr) {
      run_.results.set(key, Json(std::uint64_t{1}));
    } else if (count->is_number_unsigned()) {
      run_.results.set(key, Json(count->get<std::uint64_t>() + 1));
    } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
      run_.results.set(key, Json(count->get<std::int64_t>() + 1));
    }
  }

 private:
  Run& run_;
  NodeId node_;
  const std::optional<FanOutInstance>& instance_;
};

agent_async::Task<std::optional<CompletionOutcome>> dispatch_task(std::shared_ptr<Run> run, NodeId node,
                                                                  std::optional<FanOutInstance> instance, Json input,
                                                                  std::shared_ptr<DispatchProgress> progress) {
  DispatchRetries retries(*run, node, instance);
  auto end = co_await run_attempts(*run->invoker, run->node(node), input, run->plans[node].output_check, &retries,
                                   progress.get(), AttemptSpans{run.get(), node, instance ? &*instance : nullptr});
  if (!end) co_return std::nullopt;
  co_return CompletionOutcome{node, std::move(instance), std::move(end->result), end->attempts};
}

// Records the end of a dispatch task on its in-flight entry, on the run's strand, and wakes the
// main loop. A task that threw or was aborted while its entry is still listed ends as a failed
// attempt. The completion holds the entry, whose abort signal the task's cancellation slot
// belongs to, until the task is gone.
struct DispatchDone {
  std::shared_ptr<Run> run;
  std::shared_ptr<InFlightList::Entry> entry;
  std::shared_ptr<DispatchProgress> progress;

  void operator()(std::exception_ptr error, std::optional<CompletionOutcome> outcome) const {
    if (!entry->listed) return;
    if (error && progress->in_worker_call) {
      // The worker's task, awaited inline, ended abnormally: the attempt's end, never retried.
      outcome = CompletionOutcome{entry->node, entry->instance,
                                  std::unexpected(panicked("Worker", agent_async::describe_exception(error))),
                                  progress->attempts};
    } else if (error || !outcome) {
      const std::string description = error ? agent_async::describe_exception(error) : std::string(kCancelled);
      outcome = CompletionOutcome{entry->node, entry->instance, std::unexpected(panicked("Dispatch", description)), 1};
    }
    if (run->in_flight.finish(*entry, std::move(*outcome))) run->wake_main_loop();
  }
};

// Starts the dispatch task of an ordinary node or fan-out instance on the run's strand.
void spawn_dispatch_task(Run& run, NodeId node, const std::shared_ptr<InFlightList::Entry>& entry, Json input) {
  auto shared = run.shared_from_this();
  auto progress = std::make_shared<DispatchProgress>();
  asio::co_spawn(run.strand, dispatch_task(shared, node, entry->instance, std::move(input), progress),
                 asio::bind_cancellation_slot(entry->abort.slot(), DispatchDone{shared, entry, progress}));
}

// Stages `outcome` on `entry` for `FirstCallSettled`, unless the entry has left the list.
void stage(InFlightList::Entry& entry, WorkerResult result, std::uint32_t attempts) {
  if (!entry.listed) return;
  entry.outcome = std::make_unique<CompletionOutcome>(CompletionOutcome{entry.node, entry.instance, std::move(result), attempts});
}

// The attempts after a first call that failed with the retryable `failed`, with the retries'
// events and counts of a dispatch task; their outcome is staged on the entry. An exception that
// ends a worker's task here is that worker's abnormal end; any other is the dispatch's own.
agent_async::Task<void> retry_dispatch(std::shared_ptr<Run> run, std::shared_ptr<InFlightList::Entry> entry,
                                       Json input, FrameworkError failed) {
  DispatchProgress progress;
  DispatchRetries retries(*run, entry->node, entry->instance);
  std::optional<AttemptsEnd> end;
  std::exception_ptr fault;
  try {
    end = co_await run_attempts(*run->invoker, run->node(entry->node), input, run->plans[entry->node].output_check,
                                &retries, &progress,
                                AttemptSpans{run.get(), entry->node, entry->instance ? &*entry->instance : nullptr},
                                std::move(failed));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    const bool in_worker = progress.in_worker_call;
    stage(*entry, std::unexpected(panicked(in_worker ? "Worker" : "Dispatch", agent_async::describe_exception(fault))),
          in_worker ? progress.attempts : 1);
  } else if (!end) {
    stage(*entry, std::unexpected(panicked("Dispatch", kCancelled)), 1);
  } else {
    stage(*entry, std::move(end->result), end->attempts);
  }
}

// Stages the end of a dispatch's first call: the output after the node's policies, the call's
// error, or its abnormal end. Returns the error instead when the node's retry policy retries it.
std::optional<FrameworkError> settle_first_call(Run& run, InFlightList::Entry& entry, std::exception_ptr fault,
                                                WorkerResult result) {
  entry.first_call.end();
  const graph::DagNodeInfo& info = run.node(entry.node);
  if (fault) {
    stage(entry, std::unexpected(panicked("Worker", agent_async::describe_exception(fault))), 1);
  } else if (result) {
    stage(entry, checked_output(info, std::move(*result), run.plans[entry.node].output_check), 1);
  } else if (info.retry.max_attempts > 1 && info.retry.should_retry(result.error())) {
    return std::move(result).error();
  } else {
    stage(entry, std::move(result), 1);
  }
  return std::nullopt;
}

// Records the outcome that a dispatch staged on its entry, on the run's strand, and wakes the
// main loop; a task that threw ends as a failed attempt. It holds the entry, whose abort signal
// the task's cancellation slot belongs to, until the task is gone.
struct FirstCallSettled {
  std::shared_ptr<Run> run;
  std::shared_ptr<InFlightList::Entry> entry;

  void operator()(std::exception_ptr error) const {
    entry->first_call.end();
    if (error) stage(*entry, std::unexpected(panicked("Dispatch", agent_async::describe_exception(error))), 1);
    if (run->in_flight.settle(*entry)) run->wake_main_loop();
  }
};

// Stages the end of a dispatch's first call on its entry, or gives the task of the attempts after
// it when the node's retry policy retries its error (`input`, kept for a node that may be
// retried, goes to that task). A dispatch that was aborted meanwhile (a race's loser, or its run
// stopping) makes no more calls.
std::optional<agent_async::Task<void>> end_first_call(std::shared_ptr<Run> run, std::shared_ptr<InFlightList::Entry> entry,
                                                      std::optional<Json> input, std::exception_ptr fault,
                                                      WorkerResult result) {
  auto retried = settle_first_call(*run, *entry, fault, std::move(result));
  if (!retried) return std::nullopt;
  if (!input || !entry->listed || run->in_flight.is_aborted()) {
    stage(*entry, std::unexpected(std::move(*retried)), 1);
    return std::nullopt;
  }
  return retry_dispatch(std::move(run), std::move(entry), std::move(*input), std::move(*retried));
}

// The end of a first call that the run's worker caller made with no task of its own: staged and
// recorded as `first_call_dispatch` does it, or, for an error the node's retry policy retries,
// followed by the attempts after it as a task of its own.
struct FirstCallDone {
  std::shared_ptr<Run> run;
  std::shared_ptr<InFlightList::Entry> entry;
  std::optional<Json> input;

  void operator()(WorkerResult result) {
    auto retry = end_first_call(run, entry, std::move(input), nullptr, std::move(result));
    if (retry) {
      // The call has ended: nothing of it is left in the entry's cancellation slot.
      asio::cancellation_slot slot = entry->abort.slot();
      asio::co_spawn(run->strand, std::move(*retry), asio::bind_cancellation_slot(slot, FirstCallSettled{run, entry}));
      return;
    }
    FirstCallSettled{std::move(run), std::move(entry)}(nullptr);
  }
};

// Starts the first call of a dispatch: through the run's worker caller when it takes the call
// (its end comes to `FirstCallDone`), otherwise as the invoker's task, which is returned. None
// when there is no task to run: the caller took the call, or starting it threw (the dispatch
// then ends abnormally, recorded here, as its dispatch task would have).
std::optional<agent_async::Task<WorkerResult>> start_first_call(Run& run, const std::shared_ptr<InFlightList::Entry>& entry,
                                                               Json input, const std::optional<Json>& kept) {
  const std::string& worker = run.node(entry->node).worker_name;
  try {
    if (!run.worker_caller) return (*run.invoker)(worker, std::move(input));
    asio::cancellation_slot slot = entry->abort.slot();
    return (*run.worker_caller)(worker, std::move(input), run.strand, slot, FirstCallDone{run.shared_from_this(), entry, kept});
  } catch (...) {
    stage(*entry, std::unexpected(panicked("Dispatch", agent_async::describe_exception(std::current_exception()))), 1);
  }
  FirstCallSettled{run.shared_from_this(), entry}(nullptr);
  return std::nullopt;
}

// The dispatch of a node without a per-node time limit, as `dispatch_task` does it, with the
// first attempt made directly: `call`, the worker's own task (started by the caller), is awaited
// here, and only an error the node's retry policy retries brings in the attempt loop, for the
// attempts after it. The outcome is staged on the entry, and recorded by `FirstCallSettled` once
// the task is over, as a dispatch task's is. A dispatch keeps no more than this frame while its
// worker works.
agent_async::Task<void> first_call_dispatch(std::shared_ptr<Run> run, std::shared_ptr<InFlightList::Entry> entry,
                                            agent_async::Task<WorkerResult> call, std::optional<Json> input) {
  std::exception_ptr fault;
  WorkerResult result;
  try {
    result = co_await std::move(call);
  } catch (...) {
    fault = std::current_exception();
  }
  std::optional<agent_async::Task<void>> retry =
      end_first_call(std::move(run), std::move(entry), std::move(input), fault, std::move(result));
  if (retry) co_await std::move(*retry);
}

}  // namespace dispatch_parts

std::uint64_t next_backoff_delay(std::uint64_t delay, double multiplier) noexcept {
  const double product = static_cast<double>(delay) * multiplier;
  if (std::isnan(product) || product <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

agent_async::Task<WorkerResult> direct_dispatch(std::shared_ptr<const WorkerInvoker> invoker,
                                                const graph::DagNodeInfo& node, Json input) {
  // Compiled once for every attempt of the call.
  const std::optional<agent_proto::schema::CompiledSchema> output_check = output_check_of(node, nullptr);
  auto end = co_await dispatch_parts::run_attempts(*invoker, node, input, output_check, nullptr, nullptr,
                                                   dispatch_parts::AttemptSpans{});
  if (!end) co_return std::unexpected(dispatch_parts::panicked("Worker", dispatch_parts::kCancelled));
  co_return std::move(end->result);
}

agent_async::Task<std::optional<WorkerResult>> dispatch_inline(Run& run, NodeId node, Json input) {
  auto end = co_await dispatch_parts::run_attempts(*run.invoker, run.node(node), input, run.plans[node].output_check,
                                                   nullptr, nullptr, dispatch_parts::AttemptSpans{&run, node, nullptr});
  if (!end) co_return std::nullopt;
  co_return std::move(end->result);
}

void spawn_worker(Run& run, NodeId node, std::optional<FanOutInstance> instance, Json input) {
  auto entry = run.in_flight.push(node, std::move(instance));
  const graph::DagNodeInfo& info = run.node(node);
  if (info.timeout_ms) {
    dispatch_parts::spawn_dispatch_task(run, node, entry, std::move(input));
    return;
  }
  // Without a per-node time limit the first call needs no attempt loop around it: the run's worker
  // caller makes it with no task at all, or a small task awaits the worker's own task on the run's
  // strand, aborted through the entry. Only a retried error brings in the attempt loop, for the
  // attempts after it; the input is kept for it only when the node may be retried.
  auto shared = run.shared_from_this();
  std::optional<Json> kept;
  if (info.retry.max_attempts > 1) kept = input;
  entry->first_call =
      dispatch_parts::open_attempt_span(run, node, entry->instance ? &*entry->instance : nullptr, 1);
  auto call = dispatch_parts::start_first_call(run, entry, std::move(input), kept);
  if (!call) return;
  asio::cancellation_slot slot = entry->abort.slot();
  asio::co_spawn(run.strand, dispatch_parts::first_call_dispatch(shared, entry, std::move(*call), std::move(kept)),
                 asio::bind_cancellation_slot(slot, dispatch_parts::FirstCallSettled{shared, entry}));
}

}  // namespace agent_dag::execution
