/*
 * Lays out conversation replies as text. The list layout prints one summary line per room,
 * describe prints labelled fields from the reply's config and counters, and terminate prints one
 * confirmation line. Missing members fall back to defaults such as "?", 0 or false instead of
 * failing. Every line passes through `append_escaped_line`, which escapes control characters in
 * reply text.
 */
#include "agent_cli/conversation_renderers.hpp"

#include <optional>

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_cli/reply_fields.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "lib/padded_column.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;

// The width of the labels of `describe`: with "  " before and ": " after, every value starts in
// column 19.
constexpr std::size_t kLabelWidth = 14;

// A text member that counts only when it is a non-empty string.
std::optional<std::string> non_empty_text(const Json& value, std::string_view key) {
  auto text = reply::text(value, key);
  // An empty string counts as missing; for example, a `tenant_id` of "" gives no tenant prefix.
  if (text && text->empty()) return std::nullopt;
  return text;
}

// "{tenant}:{name}" for a room of a tenant, the name alone otherwise.
std::string room_label(const Json& room) {
  std::string name = reply::text_or(room, "name", "?");
  // For example, tenant "t1" and name "room1" give "t1:room1", and with no tenant the label is
  // just "room1".
  if (auto tenant = non_empty_text(room, "tenant_id")) return *tenant + ":" + name;
  return name;
}

// The reason a room ended, shown only for a terminated room that names one.
std::optional<std::string> shown_reason(const Json& room) {
  if (!reply::boolean_or(room, "terminated", false)) return std::nullopt;
  return non_empty_text(room, "termination_reason");
}

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

void field_line(std::string& out, std::string_view label, std::string_view value) {
  std::string text = "  ";
  append_padded(text, label, kLabelWidth);
  text += ": ";
  text += value;
  append_escaped_line(out, text);
}

}  // namespace

std::string render_conversations_list_text(const Json& reply) {
  std::string out;
  const Json* rooms = reply::array(reply, "conversations");
  // With no conversations array the header reads "Conversations (0):" and no rows follow.
  append_escaped_line(out, fmt::format("Conversations ({}):", rooms == nullptr ? 0 : rooms->size()));
  if (rooms == nullptr) return out;
  for (const auto& room : *rooms) {
    const auto reason = shown_reason(room);
    append_escaped_line(
        out, fmt::format("  - {}  shape={}  turns={}  participants=[{}]  terminated={}{}", room_label(room),
                         reply::text_or(room, "shape", "?"), reply::integer_or(room, "turns_recorded", 0),
                         reply::joined_texts(room, "participants", ",").value_or(""),
                         yes_no(reply::boolean_or(room, "terminated", false)), reason ? " reason=" + *reason : ""));
  }
  return out;
}

std::string render_conversation_describe_text(const Json& reply) {
  // A static empty object stands in for a missing config, so the lookups below return their
  // defaults instead of dereferencing null.
  static const Json kNoConfig = Json::object();
  const Json* found = reply::member(reply, "config");
  const Json& config = found != nullptr ? *found : kNoConfig;
  const Json* policy = reply::member(config, "policy");

  std::string out;
  append_escaped_line(out, "Conversation: " + room_label(config));
  field_line(out, "shape", reply::text_or(config, "shape", "?"));
  // The policy is serialised with the JSON writer's `dump`, and an absent policy prints "null".
  field_line(out, "policy", policy == nullptr ? "null" : agent_proto::json::dump(*policy));
  field_line(out, "participants", fmt::format("[{}]", reply::joined_texts(config, "participants", ", ").value_or("")));
  // Observers get a line only when the list joins to non-empty text, while participants always get
  // one, showing "[]" when absent.
  if (auto observers = reply::joined_texts(config, "observers", ", "); observers && !observers->empty()) {
    field_line(out, "observers", fmt::format("[{}]", *observers));
  }
  // The counters and the terminated flag come from the top-level reply, whereas the label, shape
  // and lists come from config.
  field_line(out, "turns_recorded", fmt::format("{}", reply::integer_or(reply, "turns_recorded", 0)));
  field_line(out, "cost_used_usd", reply::plain_decimal(reply::number_or(reply, "cost_used_usd", 0.0)));
  field_line(out, "tokens_used", fmt::format("{}", reply::integer_or(reply, "tokens_used", 0)));
  field_line(out, "terminated", yes_no(reply::boolean_or(reply, "terminated", false)));
  if (auto reason = shown_reason(reply)) field_line(out, "reason", *reason);
  return out;
}

std::string render_conversation_terminate_text(const Json& reply, std::string_view name) {
  std::string out;
  // The name and the reason fall back to the command's name and to "manual" when the reply lacks
  // them.
  append_escaped_line(out, fmt::format("Conversation '{}' terminated (reason {}).",
                                       reply::text_or(reply, "name", name), reply::text_or(reply, "reason", "manual")));
  return out;
}

}  // namespace agent_cli
