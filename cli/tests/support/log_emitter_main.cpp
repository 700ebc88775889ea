// Test support: a program that sets up logging as `quelmo` does and logs a fixed set of events
// and spans, for the tests of the logging set-up and of trace export. Arguments: the log level
// text (default "info") and how many milliseconds to stay alive afterwards (default 0). It logs,
// in order: INFO "emitting" (target "quelmo"); DEBUG "a debug event" (target "quelmo::detail");
// inside the span "emit" {run="r1"} and its child "step" {index=1}, INFO "inside the step"
// {attempt=2}; and the async library's report of a spawned task's exception (target
// "agent_async::log_completion").

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_cli/entry.hpp"
#include "agent_cli/logging/init.hpp"
#include "agent_log/dispatch.hpp"

namespace {

namespace asio = boost::asio;

agent_async::Task<quelmo::MainOutcome> emit(quelmo::ProgramContext& context, std::string log_level,
                                            std::chrono::milliseconds linger) {
  const auto executor = co_await asio::this_coro::executor;
  agent_cli::logging::init(log_level, context.environment, executor);
  agent_log::info("quelmo", "emitting");
  agent_log::debug("quelmo::detail", "a debug event");
  {
    auto run = agent_log::Span::open(agent_log::Level::info, "quelmo", "emit", {{"run", "r1"}}, agent_log::SpanContext());
    auto step = agent_log::Span::open(agent_log::Level::info, "quelmo", "step", {{"index", 1}}, run.context());
    agent_log::log_in(step.context(), agent_log::Level::info, "quelmo", "inside the step", {{"attempt", 2}});
  }
  agent_async::LogCompletion{"emitter"}(std::make_exception_ptr(std::runtime_error("boom")));
  asio::steady_timer timer(executor, linger);
  co_await timer.async_wait(asio::use_awaitable);
  co_return quelmo::ExitStatus{0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string log_level = argc > 1 ? argv[1] : "info";
  const std::chrono::milliseconds linger(argc > 2 ? std::atoll(argv[2]) : 0);
  quelmo::ProgramContext context;
  context.args.assign(argv, argv + argc);
  context.environment = quelmo::process_environment();
  context.standard_output = stdout;
  context.standard_error = stderr;
  const quelmo::MainBody body = [&](quelmo::ProgramContext& running) { return emit(running, log_level, linger); };
  return quelmo::run_program(std::move(context), body, quelmo::RuntimeSizes{2, 2});
}
