#include "agent_cli/main_body.hpp"

#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_cli/cli.hpp"
#include "agent_cli/logging/init.hpp"
#include "command_dispatch.hpp"
#include "env_file_loader.hpp"

namespace quelmo {

agent_async::Task<MainOutcome> main_body(ProgramContext& context) {
  auto cli = Cli::parse(std::span<const std::string>(context.args), context.environment, context.colours);
  if (!cli) {
    const auto& exit = cli.error();
    std::FILE* stream = exit.stream == OutputStream::standard_output ? context.standard_output : context.standard_error;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    co_return ExitStatus{exit.status};
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  agent_cli::logging::init(cli->log_level, context.environment, executor);
  load_env_file(cli->env_file);
  co_return co_await run_command(*cli, context);
}

}  // namespace quelmo
