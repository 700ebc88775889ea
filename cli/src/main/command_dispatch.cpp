#include "command_dispatch.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_dispatch.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/run_command.hpp"
#include "agent_cli/skill_commands.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_skills/loader/loader.hpp"
#include "client_command_tasks.hpp"
#include "config_show.hpp"
#include "lib/read_configuration.hpp"
#include "start/cmd_start.hpp"
#include "write_output.hpp"

namespace quelmo {

namespace {

// `config show`, on the blocking pool: it reads files.
agent_async::Task<MainOutcome> show_config(bool explain, const Cli& cli, ProgramContext& context) {
  std::expected<void, agent_cli::CommandError> shown;
  std::function<void()> work = [&] { shown = run_config_show(cli, explain, context.standard_output); };
  co_await context.blocking->run(std::move(work));
  if (!shown) co_return std::unexpected(std::move(shown).error());
  co_return ExitStatus{0};
}

// `start`: the runtime until its orderly stop.
agent_async::Task<MainOutcome> run_start(const Commands::Start& start, const Cli& cli, ProgramContext& context) {
  auto ran = co_await cmd_start(cli.config, start.socket, start.ws_port, context);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return ExitStatus{0};
}

// How a client command's text ends when it is printed.
enum class LineEnd : unsigned char {
  // Exactly as the command returned it: a JSON form then ends without a line end.
  as_returned,
  // With one "\n" added when the text is empty or does not end with one.
  ensured,
};

// A client command whose text is printed once the command has finished; nothing is printed
// when it fails, and a text that standard output does not take fails the command.
agent_async::Task<MainOutcome> print_result(agent_async::Task<agent_cli::CommandText> command, ProgramContext& context,
                                            LineEnd line_end = LineEnd::as_returned) {
  auto text = co_await std::move(command);
  if (!text) co_return std::unexpected(std::move(text).error());
  if (line_end == LineEnd::ensured && (text->empty() || text->back() != '\n')) text->push_back('\n');
  auto written = write_output(context.standard_output, *text);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return ExitStatus{0};
}

// A one-request client command (`webhooks`, `events`, `schedules`, `conversations`) whose
// inputs were read before any connection: the error of the first bad one, or its text printed
// with `line_end`.
agent_async::Task<MainOutcome> print_client_command(ClientCommandTask task, LineEnd line_end, ProgramContext& context) {
  if (!task) co_return std::unexpected(std::move(task).error());
  co_return co_await print_result(std::move(*task), context, line_end);
}

// `webhooks` prints its text as it is; `events`, `schedules` and `conversations` end theirs
// with a line end.
agent_async::Task<MainOutcome> run_webhooks(const WebhooksCommand& command, ProgramContext& context) {
  return print_client_command(client_command_task(command), LineEnd::as_returned, context);
}
agent_async::Task<MainOutcome> run_events(const EventsCommand& command, ProgramContext& context) {
  return print_client_command(client_command_task(command), LineEnd::ensured, context);
}
agent_async::Task<MainOutcome> run_schedules(const SchedulesCommand& command, ProgramContext& context) {
  return print_client_command(client_command_task(command), LineEnd::ensured, context);
}
agent_async::Task<MainOutcome> run_conversations(const ConversationsCommand& command, ProgramContext& context) {
  return print_client_command(client_command_task(command), LineEnd::ensured, context);
}

// `list`: the lists the runtime answered are printed as any client command's text, then one
// warning line on standard error per request it does not serve (failures to write them ignored,
// as for progress lines). The status is 0 while any list was printed: the warnings say what is
// missing, and a script reading the lists still gets them. When the runtime served none of the
// requests nothing is printed on standard output and the status is 1, the warnings being why.
agent_async::Task<MainOutcome> list_lists(const Commands::List& list, ProgramContext& context) {
  auto output = co_await agent_cli::cmd_list(list.socket, list.what, list.format);
  if (!output) co_return std::unexpected(std::move(output).error());
  if (!output->nothing_served) {
    auto written = write_output(context.standard_output, output->text);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  for (const std::string& line : output->unserved) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), context.standard_error);
    std::fflush(context.standard_error);
  }
  co_return ExitStatus{output->nothing_served ? 1 : 0};
}

// `run`: the names and the input are read before any connection is made. The result is printed
// with a line end; a result whose "status" is not "completed" ends the program with status 1
// and no error line. A result that standard output does not take fails the command.
agent_async::Task<MainOutcome> run_workflow(const Commands::Run& run, ProgramContext& context) {
  std::vector<std::string> names = agent_cli::split_worker_names(run.workers);
  auto input = agent_proto::json::parse(run.input);
  if (!input) co_return std::unexpected(agent_cli::CommandError(input.error().text()));
  auto text = co_await agent_cli::cmd_run(run.socket, std::move(names), std::move(*input), !run.no_events,
                                          context.standard_error);
  if (!text) co_return std::unexpected(std::move(text).error());
  text->push_back('\n');
  auto written = write_output(context.standard_output, *text);
  if (!written) co_return std::unexpected(std::move(written).error());
  const auto printed = agent_proto::json::parse(*text);
  const bool completed = printed && printed->is_object() && printed->contains("status") &&
                         printed->at("status") == "completed";
  co_return ExitStatus{completed ? 0 : 1};
}

// A skill command's line, printed with a line end.
agent_async::Task<MainOutcome> print_line(std::expected<std::string, agent_cli::CommandError> line,
                                          ProgramContext& context) {
  if (!line) co_return std::unexpected(std::move(line).error());
  line->push_back('\n');
  auto written = write_output(context.standard_output, *line);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return ExitStatus{0};
}

// `install-skill`: the copy or the clone, and the wait for git, on the blocking pool.
agent_async::Task<MainOutcome> install_skill(const Commands::InstallSkill& install, ProgramContext& context) {
  std::expected<std::string, agent_cli::CommandError> installed = std::unexpected(agent_cli::CommandError(""));
  std::function<void()> work = [&] {
    installed = agent_cli::cmd_install_skill(install.source, install.target, install.dry_run, install.allow_undeclared,
                                             context.standard_error);
  };
  co_await context.blocking->run(std::move(work));
  co_return co_await print_line(std::move(installed), context);
}

// `uninstall-skill`: the skills directories of the configuration, each with a leading "~/"
// standing for the home directory, in their configured order.
agent_async::Task<MainOutcome> uninstall_skill(const Commands::UninstallSkill& uninstall, const Cli& cli,
                                               ProgramContext& context) {
  auto config = co_await agent_cli::read_configuration(cli.config, context.blocking);
  if (!config) co_return std::unexpected(std::move(config).error());
  std::vector<std::filesystem::path> directories;
  for (const std::string& directory : config->skills.directories) {
    directories.push_back(agent_skills::loader::expand_tilde(directory));
  }
  std::expected<std::string, agent_cli::CommandError> removed = std::unexpected(agent_cli::CommandError(""));
  std::function<void()> work = [&] { removed = agent_cli::cmd_uninstall_skill(uninstall.name, directories); };
  co_await context.blocking->run(std::move(work));
  co_return co_await print_line(std::move(removed), context);
}

// `validate-skill`: the report, then status 1 without an error line when the skill has errors.
agent_async::Task<MainOutcome> validate_skill(const Commands::ValidateSkill& validate, ProgramContext& context) {
  std::expected<bool, agent_cli::CommandError> valid = false;
  std::function<void()> work = [&] { valid = agent_cli::cmd_validate_skill(validate.path, context.standard_output); };
  co_await context.blocking->run(std::move(work));
  if (!valid) co_return std::unexpected(std::move(valid).error());
  co_return ExitStatus{*valid ? 0 : 1};
}

// `admin`: the administrator commands on the database. Their record is borrowed, not copied:
// the provider key of `admin llm` is taken out of it and wiped where it lies.
agent_async::Task<MainOutcome> run_admin(AdminCommand& admin, ProgramContext& context) {
  auto ran = co_await agent_cli::admin::run_admin(admin, context);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return ExitStatus{0};
}

// One handler per command: the call a command's alternative leads to.
struct CommandHandlers {
  Cli& cli;
  ProgramContext& context;

  agent_async::Task<MainOutcome> operator()(const Commands::Start& start) const {
    return run_start(start, cli, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Status& status) const {
    return print_result(agent_cli::cmd_status(status.socket, status.format), context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::List& list) const {
    return list_lists(list, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::InstallSkill& install) const {
    return install_skill(install, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::UninstallSkill& uninstall) const {
    return uninstall_skill(uninstall, cli, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::ValidateSkill& validate) const {
    return validate_skill(validate, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Budget& budget) const {
    return print_result(agent_cli::cmd_budget(budget.socket, budget.format), context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Run& run) const { return run_workflow(run, context); }
  agent_async::Task<MainOutcome> operator()(const Commands::DagViz& dag_viz) const {
    return print_result(agent_cli::cmd_dag_viz(dag_viz.socket, dag_viz.team, dag_viz.format), context);
  }
  agent_async::Task<MainOutcome> operator()(Commands::Admin& admin) const { return run_admin(admin, context); }
  agent_async::Task<MainOutcome> operator()(const Commands::Webhooks& webhooks) const {
    return run_webhooks(webhooks, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Events& events) const { return run_events(events, context); }
  agent_async::Task<MainOutcome> operator()(const Commands::Schedules& schedules) const {
    return run_schedules(schedules, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Conversations& conversations) const {
    return run_conversations(conversations, context);
  }
  agent_async::Task<MainOutcome> operator()(const Commands::Config& config) const {
    return show_config(std::get<ConfigCommand::Show>(config).explain, cli, context);
  }
};

}  // namespace

agent_async::Task<MainOutcome> run_command(Cli& cli, ProgramContext& context) {
  auto command = std::visit(CommandHandlers{cli, context}, static_cast<Commands::variant&>(cli.command));
  co_return co_await std::move(command);
}

}  // namespace quelmo
