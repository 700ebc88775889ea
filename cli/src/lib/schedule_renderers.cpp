/*
 * Text layouts for schedule replies: a listing with one line per schedule, a labelled describe
 * block, and the trigger confirmation. find_schedule picks one entry out of a list reply for the
 * describe layout. Every line goes through append_escaped_line, so text from the runtime is
 * escaped. Missing fields show "?". tz, missed_fire_policy and max_inflight show the defaults UTC,
 * skip and 1.
 */
#include "agent_cli/schedule_renderers.hpp"

#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_cli/reply_fields.hpp"
#include "lib/padded_column.hpp"
#include "lib/run_target.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;

// The width of "  " and a label with its colon and padding: every value starts in column 24.
constexpr std::size_t kLabelWidth = 21;

// "  {label}:" padded so that `value` starts in the 24th column.
void field_line(std::string& out, std::string_view label, std::string_view value) {
  std::string text = "  ";
  // The label and its colon are padded to 21 characters, so after the two leading blanks the value
  // starts at column 24. "tz:" gets 18 blanks. A label of 21 characters or more pushes the value
  // to the right.
  append_padded(text, fmt::format("{}:", label), kLabelWidth);
  text += value;
  // The whole line, label included, is escaped as one piece.
  append_escaped_line(out, text);
}

}  // namespace

std::string render_schedules_text(const Json& reply) {
  std::string out;
  const Json* schedules = reply::array(reply, "schedules");
  // A reply without a "schedules" array still prints the header with a count of 0, then returns
  // with no entries.
  append_escaped_line(out, fmt::format("Schedules ({}):", schedules == nullptr ? 0 : schedules->size()));
  if (schedules == nullptr) return out;
  for (const auto& entry : *schedules) {
    append_escaped_line(
        out, fmt::format("  - [{}] {}  cron='{}' tz={}  target={}  policy={}  next_fire_at={}",
                         reply::text_or(entry, "source", "?"), reply::text_or(entry, "name", "?"),
                         reply::text_or(entry, "cron_expr", "?"), reply::text_or(entry, "tz", "UTC"),
                         run_target_text(entry), reply::text_or(entry, "missed_fire_policy", "skip"),
                         reply::text_or(entry, "next_fire_at", "?")));
  }
  return out;
}

const Json* find_schedule(const Json& reply, std::string_view name) {
  const Json* schedules = reply::array(reply, "schedules");
  if (schedules == nullptr) return nullptr;
  for (const auto& entry : *schedules) {
    const Json* entry_name = reply::member(entry, "name");
    // Entries without a string name are skipped. The returned pointer points into `reply` and is
    // valid only while `reply` lives.
    if (entry_name != nullptr && entry_name->is_string() && entry_name->get_ref<const std::string&>() == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string render_schedule_describe_text(const Json& entry) {
  std::string out;
  append_escaped_line(out, "Schedule: " + reply::text_or(entry, "name", "?"));
  // tenant_id, target, last_fired_at and description get a line only when present as strings.
  if (auto tenant = reply::text(entry, "tenant_id")) field_line(out, "tenant_id", *tenant);
  field_line(out, "source", reply::text_or(entry, "source", "?"));
  field_line(out, "cron_expr", reply::text_or(entry, "cron_expr", "?"));
  field_line(out, "tz", reply::text_or(entry, "tz", "UTC"));
  if (auto target = reply::text(entry, "target")) field_line(out, "target", *target);
  // An empty or missing worker_list gets no line. An array holding only non-strings shows as "[]".
  if (const Json* workers = reply::array(entry, "worker_list"); workers != nullptr && !workers->empty()) {
    field_line(out, "worker_list", fmt::format("[{}]", reply::joined_texts(entry, "worker_list", ", ").value_or("")));
  }
  // max_inflight falls back to 1 when it is missing, negative or not an integer.
  field_line(out, "max_inflight", fmt::format("{}", reply::integer_or(entry, "max_inflight", 1)));
  field_line(out, "missed_fire_policy", reply::text_or(entry, "missed_fire_policy", "skip"));
  field_line(out, "next_fire_at", reply::text_or(entry, "next_fire_at", "?"));
  if (auto fired = reply::text(entry, "last_fired_at")) field_line(out, "last_fired_at", *fired);
  if (auto description = reply::text(entry, "description")) field_line(out, "description", *description);
  return out;
}

std::string render_schedule_trigger_text(const Json& reply, std::string_view name) {
  std::string out;
  // The reply's own "name" is preferred; the requested name shows only when the reply has no
  // string name.
  append_escaped_line(out, fmt::format("Schedule '{}' triggered. dag_id={}",
                                       reply::text_or(reply, "name", name), reply::text_or(reply, "dag_id", "?")));
  return out;
}

}  // namespace agent_cli
