/*
 * Builds each screen as one returned string by appending parts in a fixed order; nothing is
 * printed here. Every styled piece goes through Style, whose methods add an escape sequence and a
 * reset only when colour is on. Help rows carry an unstyled copy of each label, so column
 * alignment counts visible characters rather than escape bytes.
 */
#include "help_screen.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "agent_runtime/build_info.hpp"

namespace quelmo::grammar {

namespace {

// Closes every styled piece, so a style never runs on into the text after it.
constexpr std::string_view kReset = "\x1b[0m";

// Without colour the text comes back unchanged; with colour, start "\x1b[1m" and "Usage:" give
// "\x1b[1mUsage:\x1b[0m".
std::string styled(bool colour, std::string_view start, std::string_view text) {
  if (!colour) return std::string(text);
  std::string out(start);
  out += text;
  out += kReset;
  return out;
}

// One line of a help section: the label as it aligns (no escape sequences), the label as it is
// written, and the description.
struct Row {
  // Used only for measuring width; it must hold the same visible characters as `written`.
  std::string plain;
  std::string written;
  std::string description;
};

// Descriptions start two spaces after the widest plain label: with labels 8 and 12 wide, both
// descriptions begin at column 2 + 12 + 2 = 16. An empty section is left out, heading included,
// and a row without description gets no padding, so no trailing spaces.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows, Style style) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.plain.size());
  out += '\n';
  out += style.heading(title);
  out += '\n';
  for (const auto& row : rows) {
    out += "  ";
    out += row.written;
    if (!row.description.empty()) {
      out.append(width - row.plain.size() + 2, ' ');
      out += row.description;
    }
    out += '\n';
  }
}

// The help text of an argument followed by what the grammar knows of its value: the variable
// that stands in for it (with the value the help may show) and its default.
std::string describe(const ArgSpec& arg) {
  // Pieces are joined by single spaces with none in front when the help is empty: help "Port", env
  // PORT shown as "8080" and default "80" give "Port [env: PORT=8080] [default: 80]".
  std::string text = arg.help;
  auto add = [&text](const std::string& piece) {
    if (!text.empty()) text += ' ';
    text += piece;
  };
  if (arg.env_name) add("[env: " + *arg.env_name + "=" + arg.env_shown + "]");
  if (arg.default_value) add("[default: " + *arg.default_value + "]");
  return text;
}

// Only the option name is styled; the value placeholder is appended unstyled to both labels,
// keeping their visible widths equal, and a flag gets no placeholder.
Row option_row(const ArgSpec& arg, Style style) {
  Row row;
  row.plain = "    " + arg.long_name;
  row.written = "    " + style.literal(arg.long_name);
  if (!arg.is_flag()) {
    const std::string value = " <" + arg.value_name + ">";
    row.plain += value;
    row.written += value;
  }
  row.description = describe(arg);
  return row;
}

// The label holds no escapes itself, so it also serves as the plain width.
Row builtin_row(std::string_view label, std::string_view description, Style style) {
  return Row{std::string(label), style.literal(label), std::string(description)};
}

}  // namespace

std::string Style::heading(std::string_view text) const { return styled(colour, "\x1b[1m\x1b[4m", text); }
std::string Style::literal(std::string_view text) const { return styled(colour, "\x1b[1m", text); }
std::string Style::error(std::string_view text) const { return styled(colour, "\x1b[1m\x1b[31m", text); }

std::string render_usage(const CommandSpec& command, std::string_view path, Style style) {
  std::string out = style.heading("Usage:") + " " + style.literal(path);
  // "[OPTIONS]" appears once however many optional options there are; required options and
  // positionals then follow in declaration order.
  const bool has_optional = std::any_of(command.args.begin(), command.args.end(),
                                        [](const ArgSpec& arg) { return !arg.is_positional() && !arg.required; });
  if (has_optional) out += " [OPTIONS]";
  for (const auto& arg : command.args) {
    if (arg.is_positional() || !arg.required) continue;
    out += ' ' + style.literal(arg.long_name) + " <" + arg.value_name + ">";
  }
  for (const auto& arg : command.args) {
    if (arg.is_positional()) out += ' ' + arg.label();
  }
  if (command.role == CommandSpec::Role::group) out += " <COMMAND>";
  return out;
}

std::string render_help(const CommandSpec& command, std::string_view path, bool long_form, Style style) {
  // Falls back to the short about when the long form is asked for but the command has none.
  const std::string& about = long_form && !command.long_about.empty() ? command.long_about : command.about;
  std::string out;
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  out += render_usage(command, path, style);
  out += '\n';

  std::vector<Row> commands;
  // Subcommands are listed in declared order, with the name as both label forms apart from
  // styling.
  for (const auto& sub : command.subcommands) commands.push_back({sub.name, style.literal(sub.name), sub.about});
  append_section(out, "Commands:", commands, style);

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const auto& arg : command.args) {
    if (arg.is_positional()) {
      arguments.push_back({arg.label(), arg.label(), describe(arg)});
    } else {
      options.push_back(option_row(arg, style));
    }
  }
  // The help row is always added after the command's own options, so the "Options:" section is
  // never empty.
  options.push_back(builtin_row("-h, --help", "Print help", style));
  if (command.has_version) options.push_back(builtin_row("-V, --version", "Print version", style));
  append_section(out, "Arguments:", arguments, style);
  append_section(out, "Options:", options, style);
  return out;
}

std::string render_usage_error(const UsageError& error, const CommandSpec& command, std::string_view path,
                               Style style) {
  // Only "error:" and "--help" are styled; the message goes in as given.
  return style.error("error:") + " " + error.message + "\n\n" + render_usage(command, path, style) +
         "\n\nFor more information, try '" + style.literal("--help") + "'.\n";
}

std::string render_version() { return "quelmo " + std::string(agent_runtime::kBuildVersion) + "\n"; }

}  // namespace quelmo::grammar
