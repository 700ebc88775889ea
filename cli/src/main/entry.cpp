#include "agent_cli/entry.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/usable_cpus.hpp"
#include "agent_cli/error_report.hpp"
#include "agent_log/dispatch.hpp"
#include "write_output.hpp"

namespace quelmo {

namespace {

namespace asio = boost::asio;

// The fewest blocking threads: room for database calls, file reads and child starts to wait side
// by side even in a process with one or two usable CPUs.
constexpr std::size_t kMinimumBlockingThreads = 4;
// The longest the end of the program waits for queued log lines to be written.
constexpr std::chrono::seconds kLogFlushBound{2};

// The body's end: its outcome, or the exception that escaped it.
using BodyEnd = std::variant<MainOutcome, std::exception_ptr>;

// The process's one runtime: the io_context with its threads and the blocking pool.
class Runtime {
 public:
  // Starts the threads. Throws std::system_error when one cannot be started; the threads that
  // did start are stopped and joined first.
  explicit Runtime(RuntimeSizes sizes)
      : blocking_(std::make_shared<agent_async::BlockingPool>(sizes.blocking_threads)),
        cpu_(std::make_shared<agent_async::BlockingPool>(sizes.cpu_threads)),
        io_(static_cast<int>(std::max<std::size_t>(sizes.io_threads, 1))),
        work_(asio::make_work_guard(io_)) {
    try {
      const auto count = std::max<std::size_t>(sizes.io_threads, 1);
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
      stop();
      throw;
    }
  }

  // Stops the io_context and joins its threads, then waits for the blocking pool's work. Pending
  // tasks never resume; they are destroyed with the io_context, after the pool's threads have
  // ended and while the pool object still exists.
  ~Runtime() { stop(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& blocking() const { return blocking_; }
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& cpu() const { return cpu_; }

  // Runs `task` on the io_context's threads and blocks until it has ended.
  BodyEnd block_on(agent_async::Task<MainOutcome> task) {
    std::promise<BodyEnd> ended;
    auto end = ended.get_future();
    asio::co_spawn(io_, std::move(task), [&ended](std::exception_ptr error, MainOutcome outcome) {
      if (error) {
        ended.set_value(BodyEnd(std::move(error)));
      } else {
        ended.set_value(BodyEnd(std::move(outcome)));
      }
    });
    return end.get();
  }

 private:
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    blocking_->join();
    cpu_->join();
  }

  // Declared first: the pool objects outlive the io_context and whatever its tasks hold.
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::shared_ptr<agent_async::BlockingPool> cpu_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

RuntimeSizes default_runtime_sizes() {
  const std::size_t usable = agent_async::usable_cpus();
  return RuntimeSizes{1, std::max(usable, kMinimumBlockingThreads), usable};
}

int run_program(ProgramContext context, const MainBody& body, RuntimeSizes sizes) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(sizes);
  } catch (const std::system_error& error) {
    std::fflush(context.standard_output);
    write_all(context.standard_error, fmt::format("Failed building the Runtime: {}\n", error.what()));
    return 101;
  }
  context.blocking = runtime->blocking();
  context.cpu = runtime->cpu();
  const BodyEnd end = runtime->block_on(body(context));
  runtime.reset();
  // Log lines still queued go out before anything the program writes itself and before it ends;
  // a standard error that nobody reads holds the end up no longer than the bound.
  static_cast<void>(agent_log::flush(kLogFlushBound));

  // Whatever the body left in the buffer of standard output has to arrive there too: a flush that
  // fails turns a successful end into the write's error.
  auto flushed = write_output(context.standard_output, "");
  if (const auto* failure = std::get_if<std::exception_ptr>(&end)) {
    write_all(context.standard_error, fmt::format("Internal error: {}\n", agent_async::describe_exception(*failure)));
    return 101;
  }
  const auto& outcome = std::get<MainOutcome>(end);
  if (!outcome) {
    write_all(context.standard_error, format_error_report(outcome.error()));
    return 1;
  }
  if (!flushed) {
    write_all(context.standard_error, format_error_report(flushed.error()));
    return 1;
  }
  return outcome->code;
}

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails with EPIPE instead of ending the process, so a
  // lost result is reported ("Failed to write output: Broken pipe (os error 32)", status 1) and a
  // progress line to a closed standard error is dropped. Child processes start with every signal
  // at its default action again.
  ::signal(SIGPIPE, SIG_IGN);
  ProgramContext context;
  context.args.assign(argv, argv + argc);
  context.environment = process_environment();
  context.colours = choose_output_colours(context.environment);
  context.standard_output = stdout;
  context.standard_error = stderr;
  return run_program(std::move(context), main_body, default_runtime_sizes());
}

}  // namespace quelmo
