/*
 * Writes one event as a single-line JSON object, through TextWriter, followed by a newline. Keys
 * come in a fixed order: timestamp, level, an optional message, the event's own fields, target,
 * then span and spans when the event belongs to a span.
 */
#include "agent_cli/logging/json_line.hpp"

#include <type_traits>
#include <variant>

#include "agent_proto/json/text_writer.hpp"
#include "line_parts.hpp"

namespace agent_cli::logging {

namespace {

using agent_proto::json::TextWriter;

// The field's name becomes the key. The value is written according to the variant alternative it
// holds, keeping signed and unsigned integers distinct. The final branch handles bool.
void write_field(TextWriter& writer, const agent_log::Field& field) {
  writer.key(field.name);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          writer.string(value);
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

// A span becomes an object with "name" first, followed by its fields as further keys.
void write_span(TextWriter& writer, const agent_log::SpanData& span) {
  writer.begin_object();
  writer.key("name");
  writer.string(span.name);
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
  // An event without a message (fields only) has no "message" key.
  if (!event.message.empty()) {
    writer.key("message");
    writer.string(event.message);
  }
  for (const auto& field : event.fields) write_field(writer, field);
  writer.key("target");
  writer.string(event.target);
  // "span" holds the innermost span alone, and "spans" holds the whole chain, outermost first, so
  // the innermost span appears in both.
  if (event.span != nullptr) {
    writer.key("span");
    write_span(writer, *event.span);
    writer.key("spans");
    writer.begin_array();
    for (const auto* span : span_chain(event.span)) write_span(writer, *span);
    writer.end_array();
  }
  writer.end_object();
  // The newline ends the record, giving one JSON object per line.
  out.push_back('\n');
}

}  // namespace agent_cli::logging
