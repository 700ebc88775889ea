/*
 * Parses the command line into a Cli record, or into a ParseExit that carries the exit code,
 * stream and text to show. Cli::parse builds the grammar from the environment and matches the
 * arguments level by level. It then checks in a fixed order: help and version flags at any level,
 * then help subcommands, then groups given no subcommand, then value checks, then required
 * arguments. Only a line that passes all of these reaches the chosen leaf's build and fill_top.
 * Screens holds the program name and colour choices so that each screen gets its exit code and
 * stream: 0 on standard output for help and version, 2 on standard error for usage errors and bare
 * groups.
 */
#include "agent_cli/cli.hpp"

#include <utility>
#include <vector>

#include "agent_proto/text/utf8.hpp"
#include "command_line_grammar.hpp"
#include "command_line_matcher.hpp"
#include "help_screen.hpp"
#include "value_checks.hpp"

namespace quelmo {

namespace {

using grammar::ArgMatch;
using grammar::CommandSpec;
using grammar::MatchedLevel;
using grammar::Style;
using grammar::UsageError;

// The name usage lines show: the last component of the path the program was started by, or
// "quelmo" when there is none or it is not UTF-8.
std::string program_name(std::span<const std::string> argv) {
  constexpr std::string_view kFallback = "quelmo";
  if (argv.empty()) return std::string(kFallback);
  std::string_view path = argv.front();
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !agent_proto::text::is_valid_utf8(name)) {
    return std::string(kFallback);
  }
  return std::string(name);
}

// The screens a parse can end with, for one command line.
class Screens {
 public:
  Screens(const grammar::CommandLineMatcher& matcher, std::string program, OutputColours colours)
      : matcher_(matcher), program_(std::move(program)), colours_(colours) {}

  // The path of the command at `depth` of `levels`: the program name and the subcommand names.
  [[nodiscard]] std::string path(const std::vector<const CommandSpec*>& levels, std::size_t depth) const {
    std::string text = program_;
    // levels[0] is the top command, already shown as the program name, so the loop starts at 1; a
    // depth past the end is cut off.
    for (std::size_t i = 1; i <= depth && i < levels.size(); ++i) text += " " + levels[i]->name;
    return text;
  }

  [[nodiscard]] ParseExit help(const CommandSpec& command, const std::string& command_path, bool long_form) const {
    return {0, OutputStream::standard_output, matcher_.help(command, command_path, long_form, out_style())};
  }

  // The help of a command given without its subcommand.
  [[nodiscard]] ParseExit bare_group(const CommandSpec& command, const std::string& command_path) const {
    // A bare group counts as a usage mistake, so it gets exit code 2, standard error and the short
    // help.
    return {2, OutputStream::standard_error, matcher_.help(command, command_path, false, err_style())};
  }

  [[nodiscard]] ParseExit version() const { return {0, OutputStream::standard_output, grammar::render_version()}; }

  [[nodiscard]] ParseExit usage_error(const UsageError& error, const CommandSpec& command,
                                      const std::string& command_path) const {
    return {2, OutputStream::standard_error, grammar::render_usage_error(error, command, command_path, err_style())};
  }

 private:
  [[nodiscard]] Style out_style() const { return Style{colours_.standard_output}; }
  [[nodiscard]] Style err_style() const { return Style{colours_.standard_error}; }

  const grammar::CommandLineMatcher& matcher_;
  std::string program_;
  OutputColours colours_;
};

std::vector<const CommandSpec*> commands_of(const std::vector<MatchedLevel>& levels) {
  std::vector<const CommandSpec*> commands;
  for (const auto& level : levels) commands.push_back(level.command);
  return commands;
}

// `help NAME...`: the long help of the named command below `group` (at `depth` of `commands`).
ParseExit resolve_help(const Screens& screens, const std::vector<const CommandSpec*>& commands, std::size_t depth,
                       const ArgMatch& names) {
  const CommandSpec* current = commands[depth];
  std::string current_path = screens.path(commands, depth);
  // Each name descends one level. The first unknown name ends the walk with a usage error, shown
  // against the command reached so far.
  for (const auto& name : names.occurrences) {
    const CommandSpec* next = current->find_subcommand(name.value_or(std::string{}));
    if (next == nullptr) {
      return screens.usage_error(UsageError::unrecognized_subcommand(name.value_or(std::string{})), *current,
                                 current_path);
    }
    current = next;
    current_path += " " + next->name;
  }
  return screens.help(*current, current_path, true);
}

}  // namespace

std::expected<Cli, ParseExit> Cli::parse(std::span<const std::string> argv, const EnvironmentLookup& environment,
                                         OutputColours colours) {
  const CommandSpec top = grammar::build_grammar(environment);
  grammar::CommandLineMatcher matcher(top);
  const Screens screens(matcher, program_name(argv), colours);
  // The program path is dropped and only the arguments are matched.
  const auto args = argv.empty() ? argv : argv.subspan(1);
  // With no arguments, the top-level help is shown as a usage mistake.
  if (args.empty()) return std::unexpected(screens.bare_group(top, screens.path({&top}, 0)));

  auto matched = matcher.match(args);
  if (!matched) {
    const auto& refusal = matched.error();
    // A refusal always reports at least the top level, so this cannot underflow.
    const auto depth = refusal.levels.size() - 1;
    return std::unexpected(
        screens.usage_error(refusal.error, *refusal.levels.back(), screens.path(refusal.levels, depth)));
  }
  const auto& levels = *matched;
  const auto commands = commands_of(levels);
  const auto refuse = [&](const UsageError& error, std::size_t depth) {
    return std::unexpected(screens.usage_error(error, *commands[depth], screens.path(commands, depth)));
  };

  // Help and version win over everything else the line holds, the highest level first.
  for (std::size_t depth = 0; depth < levels.size(); ++depth) {
    const auto& level = levels[depth];
    for (const auto* flag : {&level.version, &level.long_help}) {
      for (const auto& occurrence : flag->occurrences) {
        // A value attached to --version or --help, as in "--help=x", is refused before either flag
        // is acted on.
        if (occurrence) {
          return refuse(UsageError::flag_with_value(flag == &level.version ? "--version" : "--help", *occurrence),
                        depth);
        }
      }
    }
    // Version wins over help at the same level, and the highest level with either flag decides,
    // because the loop returns at the first one it meets.
    if (!level.version.occurrences.empty()) return std::unexpected(screens.version());
    if (!level.short_help.occurrences.empty() || !level.long_help.occurrences.empty()) {
      return std::unexpected(
          screens.help(*level.command, screens.path(commands, depth), !level.long_help.occurrences.empty()));
    }
  }

  const auto last = levels.size() - 1;
  const CommandSpec& chosen = *levels[last].command;
  if (chosen.role == CommandSpec::Role::help) {
    // The help subcommand sits under its group, so the lookup starts one level up; its first
    // argument holds the names.
    return std::unexpected(resolve_help(screens, commands, last - 1, levels[last].args.front()));
  }
  if (chosen.role == CommandSpec::Role::group) {
    // A group takes no option of its own, so a line that ends with the group's name gave it
    // nothing.
    if (last > 0 && args.back() == chosen.name) {
      return std::unexpected(screens.bare_group(chosen, screens.path(commands, last)));
    }
    return refuse(UsageError::missing_subcommand(screens.path(commands, last), chosen), last);
  }

  // Every value check at every level runs before any required-argument check, so a bad value is
  // reported even when an argument is also missing.
  for (std::size_t depth = 0; depth < levels.size(); ++depth) {
    const auto& level = levels[depth];
    for (std::size_t i = 0; i < level.args.size(); ++i) {
      if (auto fault = grammar::check_values(level.command->args[i], level.args[i])) return refuse(*fault, depth);
    }
  }
  for (std::size_t depth = 0; depth < levels.size(); ++depth) {
    const auto missing = grammar::missing_required(*levels[depth].command, levels[depth].args);
    if (!missing.empty()) return refuse(UsageError::missing_required(missing), depth);
  }

  // build fills the leaf's record wrapped in its groups, and fill_top then sets the top-level
  // options from the first level's matches.
  Cli cli{chosen.build(levels[last].args), {}, {}, {}};
  top.fill_top(cli, levels.front().args);
  return cli;
}

}  // namespace quelmo
