#include "agent_cli/logging/json_line.hpp"

#include <type_traits>
#include <variant>

#include "agent_proto/json/text_writer.hpp"
#include "line_parts.hpp"

namespace agent_cli::logging {

namespace {

using agent_proto::json::TextWriter;

void write_text(TextWriter& writer, std::string_view text) {
  std::string holder;
  writer.string(well_formed(text, holder));
}

void write_key(TextWriter& writer, std::string_view name) {
  std::string holder;
  writer.key(well_formed(name, holder));
}

void write_field(TextWriter& writer, const agent_log::Field& field) {
  write_key(writer, field.name);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          write_text(writer, value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.signed_integer(value);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          writer.unsigned_integer(value);
        } else if constexpr (std::is_same_v<T, double>) {
          writer.floating(value);
        } else {
          writer.boolean(value);
        }
      },
      field.value);
}

void write_span(TextWriter& writer, const agent_log::SpanData& span) {
  writer.begin_object();
  writer.key("name");
  write_text(writer, span.name);
  for (const auto& field : span.fields) write_field(writer, agent_log::to_view(field));
  writer.end_object();
}

}  // namespace

void append_json_line(std::string& out, const agent_log::Event& event) {
  TextWriter writer(out);
  writer.begin_object();
  writer.key("timestamp");
  writer.string(line_timestamp(event.time));
  writer.key("level");
  writer.string(agent_log::upper_case_name(event.level));
  writer.key("message");
  write_text(writer, event.message);
  for (const auto& field : event.fields) write_field(writer, field);
  writer.key("target");
  write_text(writer, event.target);
  if (event.span != nullptr) {
    writer.key("span");
    write_span(writer, *event.span);
    writer.key("spans");
    writer.begin_array();
    for (const auto* span : span_chain(event.span)) write_span(writer, *span);
    writer.end_array();
  }
  writer.end_object();
  out.push_back('\n');
}

}  // namespace agent_cli::logging
