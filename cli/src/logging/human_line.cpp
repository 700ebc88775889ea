#include "agent_cli/logging/human_line.hpp"

#include <type_traits>
#include <variant>

#include "agent_cli/control_escape.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "line_parts.hpp"

namespace agent_cli::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(agent_log::Level level) {
  switch (level) {
    case agent_log::Level::error:
      return "\x1b[31m";
    case agent_log::Level::warn:
      return "\x1b[33m";
    case agent_log::Level::info:
      return "\x1b[32m";
    case agent_log::Level::debug:
      return "\x1b[34m";
    case agent_log::Level::trace:
      return "\x1b[35m";
  }
  return kReset;
}

// The line's styles; each is empty without colours.
struct Style {
  explicit Style(bool on) : colours(on) {}

  void open(std::string& out, std::string_view style) const {
    if (colours) out.append(style);
  }
  void close(std::string& out) const {
    if (colours) out.append(kReset);
  }

  bool colours;
};

// Appends `text` with control characters escaped, so the line stays one: a tab, line feed and
// carriage return take JSON's short forms, as in the line's quoted field values; every other
// control character, and bytes that are not UTF-8, are shown as agent_cli::escape_controls shows
// them. The three ASCII bytes never fall inside a UTF-8 sequence, so splitting at them keeps every
// sequence whole.
void append_plain(std::string& out, std::string_view text) {
  while (true) {
    const auto at = text.find_first_of("\n\r\t");
    append_escaped_controls(out, text.substr(0, at));
    if (at == std::string_view::npos) return;
    out.append(text[at] == '\n' ? "\\n" : text[at] == '\r' ? "\\r" : "\\t");
    text.remove_prefix(at + 1);
  }
}

void append_field(std::string& out, const agent_log::Field& field, const Style& style) {
  style.open(out, kItalic);
  append_plain(out, field.name);
  style.close(out);
  out.push_back('=');
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          agent_proto::json::append_quoted(out, value);
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(agent_proto::json::format_double(value));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(value ? "true" : "false");
        } else {
          out.append(std::to_string(value));
        }
      },
      field.value);
}

}  // namespace

void append_human_line(std::string& out, const agent_log::Event& event, bool colours) {
  const Style style(colours);
  style.open(out, kDim);
  out.append(line_timestamp(event.time));
  style.close(out);
  out.push_back(' ');

  const auto level = agent_log::upper_case_name(event.level);
  out.append(5 - level.size(), ' ');
  style.open(out, level_colour(event.level));
  out.append(level);
  style.close(out);
  out.push_back(' ');

  for (const auto* span : span_chain(event.span)) {
    style.open(out, kBold);
    append_plain(out, span->name);
    style.close(out);
    if (!span->fields.empty()) {
      out.push_back('{');
      bool first = true;
      for (const auto& field : span->fields) {
        if (!first) out.push_back(' ');
        first = false;
        append_field(out, agent_log::to_view(field), style);
      }
      out.push_back('}');
    }
    out.append(":");
  }
  if (event.span != nullptr) out.push_back(' ');

  style.open(out, kDim);
  append_plain(out, event.target);
  out.push_back(':');
  style.close(out);
  // The message and the fields, each after one space; an event without a message shows its
  // fields alone after the target.
  if (!event.message.empty()) {
    out.push_back(' ');
    append_plain(out, event.message);
  }
  for (const auto& field : event.fields) {
    out.push_back(' ');
    append_field(out, field, style);
  }
  out.push_back('\n');
}

}  // namespace agent_cli::logging
