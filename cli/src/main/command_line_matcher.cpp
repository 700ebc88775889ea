#include "command_line_matcher.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace quelmo::grammar {

namespace {

// Marks placed on tokens before the parser sees them. No argument of a process can hold a NUL
// byte, so a marked token cannot be confused with one the user wrote.
// - "--name=value" gets a trailing NUL: the parser drops an empty value after "=" and takes the
//   next token instead, and gives a flag no sign that a value came with it; with the mark the
//   value is never empty and shows up in the flag's result.
// - "++" gets a trailing NUL: the parser would otherwise take it as the end of a subcommand.
// - Every token after the first "--" gets a leading NUL and the "--" itself is dropped: such a
//   token is a positional value of the level it stands at, never an option or a subcommand. (The
//   parser would hand tokens after "--" back to the level above once the current level takes no
//   more positional values, where an option of that level would be accepted after the subcommand.)
constexpr char kMark = '\0';

std::vector<std::string> marked_tokens(std::span<const std::string> args) {
  std::vector<std::string> tokens;
  tokens.reserve(args.size());
  bool positional_only = false;
  for (const auto& arg : args) {
    if (positional_only) {
      tokens.push_back(kMark + arg);
    } else if (arg == "--") {
      positional_only = true;
    } else if ((arg.size() > 2 && arg.starts_with("--") && arg.find('=') != std::string::npos) || arg == "++") {
      tokens.push_back(arg + kMark);
    } else {
      tokens.push_back(arg);
    }
  }
  return tokens;
}

bool carries_value_mark(const std::string& token) { return !token.empty() && token.back() == kMark; }

// The token as the user wrote it.
std::string unmarked(std::string token) {
  if (!token.empty() && token.front() == kMark) token.erase(0, 1);
  if (carries_value_mark(token)) token.pop_back();
  return token;
}

ArgMatch value_match(const CLI::Option* option) {
  ArgMatch match;
  for (const auto& result : option->results()) match.occurrences.emplace_back(unmarked(result));
  return match;
}

// A flag's result is the parser's own text when it stood bare and the marked value when one came
// after "=".
ArgMatch flag_match(const CLI::Option* option) {
  ArgMatch match;
  if (option == nullptr) return match;
  for (const auto& result : option->results()) {
    if (carries_value_mark(result)) {
      match.occurrences.emplace_back(unmarked(result));
    } else {
      match.occurrences.emplace_back(std::nullopt);
    }
  }
  return match;
}

}  // namespace

// Renders help screens for the parser: the screen of the command an App stands for.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter(const std::map<const CLI::App*, const CommandSpec*>& commands, Style style)
      : commands_(commands), style_(style) {}

  std::string make_help(const CLI::App* app, std::string path, CLI::AppFormatMode mode) const override {
    const auto found = commands_.find(app);
    if (found == commands_.end()) return {};
    return render_help(*found->second, path, mode == CLI::AppFormatMode::All, style_);
  }

 private:
  const std::map<const CLI::App*, const CommandSpec*>& commands_;
  Style style_;
};

struct CommandLineMatcher::Impl {
  // The parser's objects for one command of the grammar.
  struct Node {
    const CommandSpec* command = nullptr;
    std::vector<CLI::Option*> args;
    CLI::Option* short_help = nullptr;
    CLI::Option* long_help = nullptr;
    CLI::Option* version = nullptr;
  };

  explicit Impl(const CommandSpec& top) : root(top.about, top.name) { declare(root, top); }

  void declare(CLI::App& app, const CommandSpec& command) {
    Node node;
    node.command = &command;
    app.set_help_flag();
    node.short_help = app.add_flag("-h")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    node.long_help = app.add_flag("--help")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (command.has_version) {
      node.version = app.add_flag("-V,--version")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    for (const auto& arg : command.args) {
      CLI::Option* option = nullptr;
      if (arg.is_positional()) {
        option = app.add_option(arg.id);
        if (arg.repeatable) {
          option->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
        } else {
          option->expected(1);
        }
      } else if (arg.is_flag()) {
        option = app.add_flag(arg.long_name);
      } else {
        option = app.add_option(arg.long_name)->expected(1);
      }
      // Every occurrence is kept; repeats are judged afterwards.
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      node.args.push_back(option);
    }
    if (command.role == CommandSpec::Role::group) app.require_subcommand(0, 1);
    commands.emplace(&app, &command);
    apps.emplace(&command, &app);
    for (const auto& sub : command.subcommands) declare(*app.add_subcommand(sub.name, sub.about), sub);
    nodes.emplace(&app, std::move(node));
  }

  // The chosen App at each level, the top first.
  [[nodiscard]] std::vector<const CLI::App*> chosen_apps() const {
    std::vector<const CLI::App*> chain{&root};
    while (true) {
      const auto subs = chain.back()->get_subcommands();
      if (subs.empty()) return chain;
      chain.push_back(subs.front());
    }
  }

  [[nodiscard]] std::vector<const CommandSpec*> chosen_commands() const {
    std::vector<const CommandSpec*> levels;
    for (const auto* app : chosen_apps()) levels.push_back(commands.at(app));
    return levels;
  }

  // The refusal for arguments the parser left over: the first one, at the highest level that has
  // any.
  [[nodiscard]] UsageError left_over() const {
    for (const auto* app : chosen_apps()) {
      for (auto token : app->remaining(false)) {
        // The parser notes a "--" it passed without counting it as left over.
        if (token == "--") continue;
        token = unmarked(std::move(token));
        const auto* command = commands.at(app);
        const bool wants_subcommand = command->role == CommandSpec::Role::group && app->get_subcommands().empty();
        if (wants_subcommand && !token.starts_with('-')) return UsageError::unrecognized_subcommand(token);
        return UsageError::unexpected_argument(token);
      }
    }
    return UsageError::unexpected_argument("");
  }

  // The parser gives an option the next token as its value whatever it looks like. A token that
  // names an option or flag of the same command (its help and version flags included) is that
  // option, so the option before it was given no value: the refusal for the first such option.
  [[nodiscard]] std::optional<UsageError> option_taken_as_value() const {
    for (const auto* app : chosen_apps()) {
      const Node& node = nodes.at(app);
      std::vector<std::string> names{"-h", "--help"};
      if (node.command->has_version) names.insert(names.end(), {"-V", "--version"});
      for (const auto& arg : node.command->args) {
        if (!arg.is_positional()) names.push_back(arg.long_name);
      }
      for (std::size_t i = 0; i < node.args.size(); ++i) {
        const ArgSpec& arg = node.command->args[i];
        if (arg.is_positional() || arg.is_flag()) continue;
        for (const auto& result : node.args[i]->results()) {
          if (std::find(names.begin(), names.end(), result) != names.end()) {
            return UsageError::missing_value(arg.label());
          }
        }
      }
    }
    return std::nullopt;
  }

  // The refusal for an option that ended the line without its value: the last token.
  [[nodiscard]] UsageError missing_value(const std::vector<std::string>& tokens) const {
    const std::string option = tokens.empty() ? std::string{} : unmarked(tokens.front());
    const auto* command = chosen_commands().back();
    for (const auto& arg : command->args) {
      if (arg.long_name == option) return UsageError::missing_value(arg.label());
    }
    return UsageError::missing_value(option);
  }

  CLI::App root;
  std::map<const CLI::App*, const CommandSpec*> commands;
  std::map<const CommandSpec*, CLI::App*> apps;
  std::map<const CLI::App*, Node> nodes;
};

CommandLineMatcher::CommandLineMatcher(const CommandSpec& top) : impl_(std::make_unique<Impl>(top)) {}

CommandLineMatcher::~CommandLineMatcher() = default;

std::expected<std::vector<MatchedLevel>, MatchRefusal> CommandLineMatcher::match(std::span<const std::string> args) {
  auto tokens = marked_tokens(args);
  // The parser takes the arguments last first.
  std::reverse(tokens.begin(), tokens.end());
  const auto unparsed = tokens;
  try {
    impl_->root.parse(tokens);
  } catch (const CLI::ExtrasError&) {
    // The value an option meant to take is left over when the option took another one's name.
    auto cause = impl_->option_taken_as_value();
    return std::unexpected(MatchRefusal{impl_->chosen_commands(), cause ? std::move(*cause) : impl_->left_over()});
  } catch (const CLI::ArgumentMismatch&) {
    return std::unexpected(MatchRefusal{impl_->chosen_commands(), impl_->missing_value(unparsed)});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(MatchRefusal{impl_->chosen_commands(), UsageError::refused(unmarked(error.what()))});
  }

  if (auto taken = impl_->option_taken_as_value()) {
    return std::unexpected(MatchRefusal{impl_->chosen_commands(), std::move(*taken)});
  }

  std::vector<MatchedLevel> levels;
  for (const auto* app : impl_->chosen_apps()) {
    const auto& node = impl_->nodes.at(app);
    MatchedLevel level;
    level.command = node.command;
    for (std::size_t i = 0; i < node.args.size(); ++i) {
      level.args.push_back(node.command->args[i].is_flag() ? flag_match(node.args[i]) : value_match(node.args[i]));
    }
    level.short_help = flag_match(node.short_help);
    level.long_help = flag_match(node.long_help);
    level.version = flag_match(node.version);
    levels.push_back(std::move(level));
  }
  return levels;
}

std::string CommandLineMatcher::help(const CommandSpec& command, std::string_view path, bool long_form,
                                     Style style) const {
  const HelpFormatter formatter(impl_->commands, style);
  return formatter.make_help(impl_->apps.at(&command), std::string(path),
                             long_form ? CLI::AppFormatMode::All : CLI::AppFormatMode::Normal);
}

}  // namespace quelmo::grammar
