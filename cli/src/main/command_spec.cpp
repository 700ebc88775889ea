/*
 * Turns argument and command declarations into the text and values the rest of the grammar uses:
 * value names, message labels, chained setters, subcommand lookup and the choice of an argument's
 * effective value. `with_id` keeps `value_name` in step with `id`, except for flags.
 */
#include "command_spec.hpp"

#include <utility>

namespace quelmo::grammar {

std::string upper_identifier(std::string_view identifier) {
  std::string upper(identifier);
  for (char& c : upper) {
    // Only ASCII lower-case letters change; every other byte, UTF-8 included, is copied as is.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string ArgSpec::label() const {
  if (is_positional()) {
    // A required positional reads "<PATH>" and an optional one "[PATH]"; a repeatable one adds
    // "...", as in "[COMMAND]...".
    std::string text = (required ? "<" : "[") + value_name + (required ? ">" : "]");
    if (repeatable) text += "...";
    return text;
  }
  if (is_flag()) return long_name;
  return long_name + " <" + value_name + ">";
}

ArgSpec& ArgSpec::with_help(std::string text) {
  help = std::move(text);
  return *this;
}

ArgSpec& ArgSpec::with_default(std::string value) {
  default_value = std::move(value);
  return *this;
}

ArgSpec& ArgSpec::with_id(std::string identifier) {
  id = std::move(identifier);
  // A flag takes no value, so its value name stays empty whatever its identifier.
  if (!is_flag()) value_name = upper_identifier(id);
  return *this;
}

ArgSpec& ArgSpec::with_env(std::string name, std::optional<std::string> value, std::string shown) {
  env_name = std::move(name);
  env_value = std::move(value);
  env_shown = std::move(shown);
  return *this;
}

ArgSpec& ArgSpec::mark_required() {
  required = true;
  return *this;
}

const CommandSpec* CommandSpec::find_subcommand(const std::string& subcommand_name) const {
  for (const auto& sub : subcommands) {
    if (sub.name == subcommand_name) return &sub;
  }
  return nullptr;
}

std::optional<std::string> effective_value(const ArgSpec& spec, const ArgMatch& match) {
  // The first occurrence wins even when it holds nothing, as a bare flag does; then the
  // environment and the default are not consulted.
  if (!match.occurrences.empty()) return match.occurrences.front();
  if (spec.env_value) return spec.env_value;
  return spec.default_value;
}

}  // namespace quelmo::grammar
