/*
 * Runs one invocation: parses the arguments, and either writes the parser's exit text and returns
 * its status, or sets up logging, loads the ".env" file and runs the command. Parsing finishes
 * before the file is loaded, so its definitions never affect parsing; logging is set up first
 * because the loader reports only through logs.
 */
#include "agent_cli/main_body.hpp"

#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_cli/cli.hpp"
#include "agent_cli/logging/init.hpp"
#include "command_dispatch.hpp"
#include "env_file_loader.hpp"
#include "write_output.hpp"

namespace quelmo {

agent_async::Task<MainOutcome> main_body(ProgramContext& context) {
  auto cli = Cli::parse(std::span<const std::string>(context.args), context.environment, context.colours);
  if (!cli) {
    const auto& exit = cli.error();
    if (exit.stream == OutputStream::standard_error) {
      // A usage text that standard error does not take has nowhere else to go.
      static_cast<void>(write_output(context.standard_error, exit.text));
      co_return ExitStatus{exit.status};
    }
    // A failed write to standard output becomes the outcome's error instead of the status.
    auto written = write_output(context.standard_output, exit.text);
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return ExitStatus{exit.status};
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  agent_cli::logging::init(cli->log_level, context.environment, executor);
  load_env_file(cli->env_file);
  co_return co_await run_command(*cli, context);
}

}  // namespace quelmo
