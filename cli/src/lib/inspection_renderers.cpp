/*
 * Turns runtime inspection replies into command output: the status and budget layouts, the
 * sections of `list`, and the team graph text. `collect_lists` copies the selected arrays out of
 * the registry, skills, models and providers replies into one object. That object is either laid
 * out by `render_list_text` or printed as JSON. Members that are missing or of the wrong kind are
 * skipped or given defaults, and every text line is escaped through `append_escaped_line`.
 */
#include "agent_cli/inspection_renderers.hpp"

#include <array>
#include <fmt/format.h>

#include "agent_cli/control_escape.hpp"
#include "agent_cli/reply_fields.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;

// Appends one line of a layout. The texts of a reply (ids, versions, names, descriptions) reach
// the line inside `text`, and are escaped there.
void line(std::string& out, std::string_view text) { append_escaped_line(out, text); }

// Per-name cost lines of "per_worker" or "per_dag": the object keeps its names in ascending
// byte order, so iterating it gives the order the layout asks for.
void cost_lines(std::string& out, const Json& reply, std::string_view key, std::string_view header) {
  const Json* costs = reply::member(reply, key);
  // A missing member or a non-object value prints nothing at all, not even the header.
  if (costs == nullptr || !costs->is_object()) return;
  line(out, header);
  for (const auto& [name, entry] : costs->items()) {
    // An entry without `cost_usd` is printed with 0.0.
    line(out, fmt::format("  {}: {} USD", name, reply::fixed(reply::number_or(entry, "cost_usd", 0.0), 4)));
  }
}

// A section of texts: every element counted, only the string ones listed.
void text_section(std::string& out, const Json& items, std::string_view header) {
  // The header's count includes non-string items that are not listed. For example, ["a", 3] gives
  // "(2):" and a single row.
  line(out, fmt::format("{} ({}):", header, items.size()));
  for (const auto& item : items) {
    if (item.is_string()) line(out, "  - " + item.get<std::string>());
  }
}

Json copied_or_empty(const Json* reply, std::string_view key) {
  const Json* found = reply == nullptr ? nullptr : reply::member(*reply, key);
  // A null reply or a missing member yields an empty array, so each selected key is present in the
  // result. A found member is copied into the returned value.
  return found == nullptr ? Json::array() : *found;
}

}  // namespace

std::string render_status_text(const Json& reply) {
  std::string out;
  line(out, "Runtime Status");
  line(out, "==============");
  // Each status field gets a line only when its lookup yields a value, and absent fields leave no
  // line.
  if (auto v = reply::text(reply, "runtime_version")) line(out, "Runtime version:      " + *v);
  if (auto v = reply::text(reply, "protocol_version")) line(out, "Protocol version:     " + *v);
  if (auto v = reply::integer(reply, "uptime_s")) line(out, fmt::format("Uptime (s):           {}", *v));
  if (auto v = reply::integer(reply, "active_dags")) line(out, fmt::format("Active DAGs:          {}", *v));
  if (auto v = reply::number(reply, "cumulative_cost_usd")) {
    line(out, "Cumulative cost (USD): " + reply::fixed(*v, 4));
  }
  // The limits are read only when `budget` exists and is an object.
  if (const Json* budget = reply::member(reply, "budget"); budget != nullptr && budget->is_object()) {
    if (auto v = reply::number(*budget, "soft_limit_usd")) line(out, "Soft limit (USD):     " + reply::fixed(*v, 4));
    if (auto v = reply::number(*budget, "hard_limit_usd")) line(out, "Hard limit (USD):     " + reply::fixed(*v, 4));
  }
  // An empty line separates the fields from the extensions section.
  line(out, "");
  const Json* extensions = reply::member(reply, "extensions");
  const bool listed = extensions != nullptr && extensions->is_array();
  // The extensions header is always printed; a missing or non-array member shows a count of 0 and
  // no rows.
  line(out, fmt::format("Extensions ({}):", listed ? extensions->size() : 0));
  if (listed) {
    for (const auto& extension : *extensions) {
      line(out, fmt::format("  - {} v{} [{}], tools={} workers={}", reply::text_or(extension, "id", "?"),
                            reply::text_or(extension, "version", "?"), reply::text_or(extension, "health", "?"),
                            reply::integer_or(extension, "tool_count", 0),
                            reply::integer_or(extension, "worker_count", 0)));
    }
  }
  return out;
}

ListSelection ListSelection::of(std::string_view what) {
  // "all" selects every list, and any other unknown word selects none, leaving every flag false.
  const bool all = what == "all";
  return ListSelection{all || what == "tools", all || what == "workers", all || what == "teams",
                       all || what == "skills", all || what == "models",  all || what == "providers"};
}

Json collect_lists(const ListSelection& selection, const ListReplies& replies) {
  Json lists = Json::object();
  // Tools, workers and teams all come from the same registry reply.
  if (selection.tools) lists["tools"] = copied_or_empty(replies.registry, "tools");
  if (selection.workers) lists["workers"] = copied_or_empty(replies.registry, "workers");
  if (selection.teams) lists["teams"] = copied_or_empty(replies.registry, "teams");
  if (selection.skills) lists["skills"] = copied_or_empty(replies.skills, "skills");
  if (selection.models) lists["models"] = copied_or_empty(replies.models, "models");
  if (selection.providers) lists["providers"] = copied_or_empty(replies.providers, "providers");
  return lists;
}

std::string render_list_text(const Json& lists) {
  std::string out;
  // A section is shown only when its key holds an array, so a list that was not selected prints
  // nothing.
  const auto section = [&](std::string_view key) -> const Json* {
    const Json* items = reply::member(lists, key);
    return items != nullptr && items->is_array() ? items : nullptr;
  };
  if (const Json* items = section("tools")) text_section(out, *items, "Tools");
  if (const Json* items = section("workers")) text_section(out, *items, "Workers");
  if (const Json* items = section("teams")) text_section(out, *items, "Teams");
  // Skills and models have their own row formats; the other sections use `text_section`.
  if (const Json* items = section("skills")) {
    line(out, fmt::format("Skills ({}):", items->size()));
    for (const auto& skill : *items) {
      line(out, fmt::format("  - {}: {}", reply::text_or(skill, "name", "?"), reply::text_or(skill, "description", "")));
    }
  }
  if (const Json* items = section("models")) {
    line(out, fmt::format("Models ({}):", items->size()));
    for (const auto& model : *items) {
      // Missing model members fall back to "?" or 0 rather than dropping the row.
      line(out, fmt::format("  - {} [{}]  ctx={}  ${}/M in  ${}/M out", reply::text_or(model, "id", "?"),
                            reply::text_or(model, "provider", "?"), reply::integer_or(model, "context_window", 0),
                            reply::fixed(reply::number_or(model, "cost_per_1m_input", 0.0), 2),
                            reply::fixed(reply::number_or(model, "cost_per_1m_output", 0.0), 2)));
    }
  }
  if (const Json* items = section("providers")) text_section(out, *items, "Providers");
  return out;
}

std::string render_budget_text(const Json& reply) {
  std::string out;
  line(out, "Budget");
  line(out, "======");
  // The cumulative line appears whenever the member exists, and each of its fields defaults to 0.
  if (const Json* cumulative = reply::member(reply, "cumulative")) {
    line(out, "Cumulative:");
    line(out, fmt::format("  tokens_in={}  tokens_out={}  cost_usd={}", reply::integer_or(*cumulative, "tokens_in", 0),
                          reply::integer_or(*cumulative, "tokens_out", 0),
                          reply::fixed(reply::number_or(*cumulative, "cost_usd", 0.0), 4)));
  }
  if (auto v = reply::number(reply, "soft_limit_usd")) line(out, "Soft limit (USD): " + reply::fixed(*v, 4));
  if (auto v = reply::number(reply, "hard_limit_usd")) line(out, "Hard limit (USD): " + reply::fixed(*v, 4));
  cost_lines(out, reply, "per_worker", "Per worker:");
  cost_lines(out, reply, "per_dag", "Per DAG:");
  return out;
}

std::expected<std::string, CommandError> dag_viz_output(const Json& reply, std::string_view format) {
  const Json* content = reply::member(reply, "content");
  if (content == nullptr) {
    // A reply without `content` fails for every format, JSON included.
    return std::unexpected(CommandError("registry.team_visualize response missing 'content' field"));
  }
  std::string text;
  // The format must equal "json" exactly to be dumped; any other format requires string content.
  if (format == "json") {
    text = agent_proto::json::dump_indented(*content);
  } else if (content->is_string()) {
    // A rendered graph is lines of text: its line feeds stay, every other control character is
    // escaped.
    text = escape_controls(content->get<std::string>(), LineFeeds::kept);
  } else {
    return std::unexpected(CommandError(fmt::format(
        "registry.team_visualize expected string content for format '{}' but got a non-string value", format)));
  }
  // Ensures the text ends in a line feed: text that already ends in one is left as it is, and
  // empty text becomes "\n".
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace agent_cli
