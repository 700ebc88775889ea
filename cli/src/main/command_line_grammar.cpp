/*
 * Builds the command-line grammar as a tree of CommandSpec values: groups hold subcommands, and
 * leaves bind their options and positionals to fields of their record through ArgsOf, with
 * defaults, help text and required marks. build_grammar reads the database URL variable once and
 * hands its value and redacted display form to every admin leaf that takes `--database-url`. group
 * adds a `help` subcommand to every group it builds, the top-level one included. The top-level
 * options live in a shared ArgsOf<Cli> that the returned spec's fill_top keeps alive to copy
 * matched values into the Cli record after parsing.
 */
#include "command_line_grammar.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent_proto/text/utf8.hpp"
#include "agent_storage/url_redaction.hpp"
#include "arg_binding.hpp"

namespace quelmo::grammar {

namespace {

// Every client command that takes `--socket` through socket_option uses this default; `start`
// declares its own `--socket` with no default.
constexpr const char* kDefaultSocket = "/tmp/quelmo.sock";
// The environment variable that build_grammar reads for the `--database-url` fallback of the admin
// leaves.
constexpr const char* kDatabaseUrlVariable = "QUELMO_DATABASE_URL";
// Shared help text for the `--tenant-id` of `events list` and `schedules list`.
constexpr const char* kTenantFilterHelp = "Tenant filter (multi-tenant deployments)";
// Shared help text for `--source`, whose default in both `webhooks list` and `schedules list` is
// "all".
constexpr const char* kSourceHelp = "`declared` | `dynamic` | `all` (default)";

// The fallback of `--database-url`, read once per grammar.
struct DatabaseUrlFallback {
  // The raw value of the variable, or no value when the lookup finds it unset.
  std::optional<std::string> value;
  // The redacted form shown in place of the raw value; stays empty when the variable is unset.
  std::string shown;
};

// `--socket` of the client commands: the address of the running runtime.
template <typename R>
void socket_option(ArgsOf<R>& args) {
  args.option("--socket", &R::socket).with_default(kDefaultSocket);
}

// `--format` of the commands that print: "text" unless given.
template <typename R>
void format_option(ArgsOf<R>& args, std::string default_format = "text") {
  // Every call in this file takes the "text" default; `dag-viz` declares its own `--format`
  // because its default and words differ.
  args.option("--format", &R::format).with_default(std::move(default_format));
}

// The arguments of a client command that addresses one schedule or room by name: `--socket`, the
// name as the positional NAME, `--tenant-id` and `--format`.
template <typename R>
void named_target_args(ArgsOf<R>& args, std::string name_help = {}) {
  socket_option(args);
  // NAME is required; when `name_help` is left at its default, as for the conversations commands,
  // the positional gets empty help.
  args.positional("NAME", &R::name).mark_required().with_help(std::move(name_help));
  // No default here, so a tenant id that is not given stays empty in the record and is passed on
  // as such.
  args.option("--tenant-id", &R::tenant_id);
  format_option(args);
}

// Marks `--database-url` required and attaches the environment fallback, giving both the raw value
// and the redacted text read once in build_grammar.
template <typename R>
void database_url_option(ArgsOf<R>& args, const DatabaseUrlFallback& fallback) {
  args.option("--database-url", &R::database_url)
      .mark_required()
      .with_env(kDatabaseUrlVariable, fallback.value, fallback.shown);
}

// The top-level commands listed before `admin`, in help order.
void append_runtime_and_skill_commands(std::vector<CommandSpec>& out) {
  using namespace commands;
  // Unlike the client commands, `start` gives `--socket` and `--ws-port` no default here, so an
  // absent option leaves its field unset for cmd_start.
  out.push_back(leaf<Start>("start", "Start the framework runtime", [](ArgsOf<Start>& a) {
    a.option("--socket", &Start::socket).with_help("Socket path override");
    a.option("--ws-port", &Start::ws_port).with_help("WebSocket port override");
  }));
  out.push_back(leaf<Status>("status", "Show runtime status", [](ArgsOf<Status>& a) {
    socket_option(a);
    format_option(a);
  }));
  out.push_back(leaf<List>("list", "List registered tools / workers / teams / skills", [](ArgsOf<List>& a) {
    socket_option(a);
    // With no WHAT given, `list` asks for "all".
    a.positional("WHAT", &List::what).with_default("all");
    format_option(a);
  }));
  out.push_back(leaf<InstallSkill>(
      "install-skill", "Install a skill from a local directory or a `git:<host/repo>` specifier",
      [](ArgsOf<InstallSkill>& a) {
        // SOURCE is required, and `--target` has no default, so an absent target stays empty in
        // the record.
        a.positional("SOURCE", &InstallSkill::source).mark_required();
        a.option("--target", &InstallSkill::target);
        a.option("--dry-run", &InstallSkill::dry_run)
            .with_help(
                "Print the declared `capabilities:` surface and exit without installing. Useful as a review "
                "step before granting policy. (P49 / ADR-058)");
        a.option("--allow-undeclared", &InstallSkill::allow_undeclared)
            .with_help(
                "Allow installing a skill whose `SKILL.md` has no `capabilities:` block. Loud + audit-logged. "
                "Without this flag the runtime refuses with `SkillInstallMissingCapabilities`. (P49 / ADR-058)");
      }));
  out.push_back(leaf<UninstallSkill>(
      "uninstall-skill", "Uninstall a skill by name from the configured skills directories",
      [](ArgsOf<UninstallSkill>& a) { a.positional("NAME", &UninstallSkill::name).mark_required(); }));
  out.push_back(leaf<ValidateSkill>(
      "validate-skill", "Validate a skill directory against the Agent Skills spec",
      [](ArgsOf<ValidateSkill>& a) { a.positional("PATH", &ValidateSkill::path).mark_required(); }));
  out.push_back(leaf<Budget>("budget", "Show current budget usage, per-worker and per-DAG", [](ArgsOf<Budget>& a) {
    socket_option(a);
    format_option(a);
  }));
  // The last argument is the long help shown for `run --help`, in addition to the one-line
  // summary.
  out.push_back(leaf<Run>(
      "run", "Run a workflow of workers over an input JSON value",
      [](ArgsOf<Run>& a) {
        socket_option(a);
        // Both are required: run_workflow splits `--workers` into names and parses `--input` as
        // JSON before connecting.
        a.option("--workers", &Run::workers).mark_required();
        a.option("--input", &Run::input).mark_required();
        // Fills `no_events`; run_workflow passes its negation to cmd_run to choose streamed
        // progress.
        a.option("--no-events", &Run::no_events)
            .with_help("Disable live event progress on stderr; use the one-shot RPC");
      },
      "Run a workflow of workers over an input JSON value.\n\nBy default, streams live progress (node started / "
      "completed / failed / \u2026) to stderr via the `workflow.run_stream` RPC. Use `--no-events` to fall back to the "
      "one-shot `workflow.run`."));
  out.push_back(leaf<DagViz>(
      "dag-viz", "Render a registered team's dependency graph (ADR-013 / P22)",
      [](ArgsOf<DagViz>& a) {
        socket_option(a);
        a.positional("TEAM", &DagViz::team).mark_required().with_help("Name of the registered team to visualize");
        // Uses its own option and not format_option, so the default here is "mermaid" rather than
        // "text".
        a.option("--format", &DagViz::format)
            .with_default("mermaid")
            .with_help("Output format: mermaid | dot | ascii | json");
      },
      "Render a registered team's dependency graph (ADR-013 / P22).\n\nStreams the result to stdout. `--format` picks "
      "the output flavour: `mermaid` (default, paste into GitHub / Markdown), `dot` (feed to Graphviz), `ascii` "
      "(tree-style terminal view), or `json` (programmatic consumers, pretty-printed)."));
}

// Each keys leaf is declared with AdminCommand and AdminKeysCommand after its record type; the llm
// and orgs groups do the same with their own command type.
CommandSpec admin_keys(const DatabaseUrlFallback& url) {
  using namespace admin_keys;
  using Keys = AdminKeysCommand;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<Create, AdminCommand, Keys>(
      "create", "Create a new API key. Plaintext is printed once, store it safely", [&url](ArgsOf<Create>& a) {
        a.option("--name", &Create::name).mark_required();
        // The scope defaults to "run" when not given; the listed words are help text only, with no
        // check in the grammar.
        a.option("--scope", &Create::scope)
            .with_default("run")
            .with_help(
                "Scope: read | run | webhook_admin | event_publish | event_subscribe | schedule_admin | "
                "conversation_admin | admin | super_admin");
        a.option("--org-id", &Create::org_id).with_help("Optional org id; defaults to the single-tenant default org");
        database_url_option(a, url);
        format_option(a);
      }));
  subs.push_back(leaf<List, AdminCommand, Keys>("list", "List API keys in the given org (default: single-tenant org)",
                                                [&url](ArgsOf<List>& a) {
                                                  a.option("--org-id", &List::org_id);
                                                  database_url_option(a, url);
                                                  format_option(a);
                                                }));
  subs.push_back(
      leaf<Revoke, AdminCommand, Keys>("revoke", "Revoke the API key with the given id", [&url](ArgsOf<Revoke>& a) {
        // `revoke` takes no `--format`, unlike the other keys leaves, and prints under no format
        // choice here.
        a.positional("ID", &Revoke::id).mark_required();
        database_url_option(a, url);
      }));
  subs.push_back(leaf<Rotate, AdminCommand, Keys>(
      "rotate", "Rotate an API key: generates a new plaintext, preserves the id", [&url](ArgsOf<Rotate>& a) {
        a.positional("ID", &Rotate::id).mark_required();
        database_url_option(a, url);
        format_option(a);
      }));
  // group appends a `help` subcommand after create, list, revoke and rotate.
  return group("keys", "Manage server-issued API keys", std::move(subs));
}

CommandSpec admin_llm(const DatabaseUrlFallback& url) {
  using namespace admin_llm;
  using Llm = AdminLlmCommand;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<Add, AdminCommand, Llm>(
      "add", "Register a single LLM endpoint under a name",
      [&url](ArgsOf<Add>& a) {
        a.option("--name", &Add::name).mark_required();
        a.option("--provider", &Add::provider).mark_required();
        a.option("--model", &Add::model).mark_required();
        // The grammar binds both key sources independently; the help text is where their exclusion
        // is stated.
        a.option("--key", &Add::key).with_help("Plaintext provider key. Mutually exclusive with `--key-stdin`");
        a.option("--key-stdin", &Add::key_stdin).with_help("Read the plaintext provider key from stdin (one line)");
        // The option is `--tag` but its argument id is "tags", matching the field it fills.
        a.option("--tag", &Add::tags).with_id("tags");
        a.option("--default-params", &Add::default_params)
            .with_help("Optional default params as a JSON object (e.g. `{\"temperature\":0.3}`)");
        a.option("--org-id", &Add::org_id);
        database_url_option(a, url);
        format_option(a);
      },
      "Register a single LLM endpoint under a name.\n\nPass the provider API key via `--key <plaintext>` (visible in "
      "the process list on Unix, avoid on shared hosts) or `--key-stdin` (read one line from stdin; no process-list "
      "leak)."));
  // `add-bulk` binds `--key` and `--key-stdin` with no help text and neither marked required.
  subs.push_back(leaf<AddBulk, AdminCommand, Llm>(
      "add-bulk", "Register many endpoints that share a provider + key in one shot", [&url](ArgsOf<AddBulk>& a) {
        a.option("--provider", &AddBulk::provider).mark_required();
        a.option("--key", &AddBulk::key);
        a.option("--key-stdin", &AddBulk::key_stdin);
        a.option("--tag", &AddBulk::tags).with_id("tags");
        // Required; the help says the value is comma-separated name=model entries, which the
        // grammar passes on as given.
        a.option("--models", &AddBulk::models)
            .mark_required()
            .with_help("Comma-separated `name=model` entries (see `quelmo admin llm add-bulk --help`)");
        a.option("--org-id", &AddBulk::org_id);
        database_url_option(a, url);
        format_option(a);
      }));
  subs.push_back(leaf<List, AdminCommand, Llm>("list", "List endpoints, optionally filtered by a single tag",
                                               [&url](ArgsOf<List>& a) {
                                                 a.option("--tag", &List::tag);
                                                 a.option("--org-id", &List::org_id);
                                                 database_url_option(a, url);
                                                 format_option(a);
                                               }));
  subs.push_back(leaf<Show, AdminCommand, Llm>(
      "show", "Show metadata for a single endpoint (plaintext is never revealed)", [&url](ArgsOf<Show>& a) {
        a.positional("NAME", &Show::name).mark_required();
        a.option("--org-id", &Show::org_id);
        database_url_option(a, url);
        format_option(a);
      }));
  // `remove` and `rename` take no `--format`, while add, add-bulk, list, show and rotate do.
  subs.push_back(
      leaf<Remove, AdminCommand, Llm>("remove", "Remove an endpoint from the registry", [&url](ArgsOf<Remove>& a) {
        a.positional("NAME", &Remove::name).mark_required();
        a.option("--org-id", &Remove::org_id);
        database_url_option(a, url);
      }));
  subs.push_back(leaf<Rename, AdminCommand, Llm>("rename", "Rename an endpoint in place (id and credential preserved)",
                                                 [&url](ArgsOf<Rename>& a) {
                                                   a.option("--from", &Rename::from).mark_required();
                                                   a.option("--to", &Rename::to).mark_required();
                                                   a.option("--org-id", &Rename::org_id);
                                                   database_url_option(a, url);
                                                 }));
  subs.push_back(leaf<Rotate, AdminCommand, Llm>(
      "rotate", "Rotate the credential on every endpoint matching the filter", [&url](ArgsOf<Rotate>& a) {
        // Both filters are optional and have no default, so either left out stays empty in the
        // record.
        a.option("--tag", &Rotate::tag).with_help("Only rotate endpoints tagged with this value");
        a.option("--provider", &Rotate::provider).with_help("Only rotate endpoints for this provider");
        a.option("--new-key", &Rotate::new_key)
            .with_help("New plaintext provider key. Mutually exclusive with `--new-key-stdin`");
        a.option("--new-key-stdin", &Rotate::new_key_stdin);
        a.option("--org-id", &Rotate::org_id);
        database_url_option(a, url);
        format_option(a);
      }));
  // The llm group gets a `help` subcommand after its seven leaves.
  return group("llm", "Manage named LLM endpoints (encrypted at rest)", std::move(subs));
}

CommandSpec admin_orgs(const DatabaseUrlFallback& url) {
  using namespace admin_orgs;
  using Orgs = AdminOrgsCommand;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<Create, AdminCommand, Orgs>("create", "Create a new org (multi-tenant deployments only)",
                                                  [&url](ArgsOf<Create>& a) {
                                                    a.option("--name", &Create::name).mark_required();
                                                    database_url_option(a, url);
                                                    format_option(a);
                                                  }));
  subs.push_back(leaf<List, AdminCommand, Orgs>(
      "list", "List every org, includes the default row seeded on first migrate", [&url](ArgsOf<List>& a) {
        database_url_option(a, url);
        format_option(a);
      }));
  subs.push_back(
      leaf<Rename, AdminCommand, Orgs>("rename", "Rename an org in place (id preserved)", [&url](ArgsOf<Rename>& a) {
        // Orgs are addressed by ID as a positional, while the new name is the required `--to`
        // option.
        a.positional("ID", &Rename::id).mark_required();
        a.option("--to", &Rename::to).mark_required();
        database_url_option(a, url);
      }));
  subs.push_back(leaf<Remove, AdminCommand, Orgs>(
      "remove", "Remove an org and cascade its api_keys + llm_endpoints",
      [&url](ArgsOf<Remove>& a) {
        a.positional("ID", &Remove::id).mark_required();
        database_url_option(a, url);
      },
      "Remove an org and cascade its api_keys + llm_endpoints.\n\nThe seeded default org cannot be removed."));
  // Unlike keys and llm, no orgs leaf takes `--org-id`.
  return group("orgs", "Manage organizations (only meaningful with QUELMO_MULTI_TENANT=1)", std::move(subs));
}

CommandSpec webhooks() {
  using webhooks_command::List;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<List, WebhooksCommand>(
      "list", "List declared (P41) and dynamic (P42) webhooks. `--source` narrows to one half; the default merges both",
      [](ArgsOf<List>& a) {
        socket_option(a);
        // Defaults to "all"; the tenant filter below has no default and is passed on unchanged,
        // even when empty.
        a.option("--source", &List::source).with_default("all").with_help(kSourceHelp);
        a.option("--tenant-id", &List::tenant_id).with_help("Tenant filter; only narrows dynamic rows");
        format_option(a);
      }));
  return group("webhooks", "Webhook authoring + visibility (P41 + P42 / ADR-047)", std::move(subs));
}

CommandSpec events() {
  using namespace events_command;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<List, EventsCommand>(
      "list",
      "Merged list of registered subscribers + recent events on the outbound bus. `--name` narrows the events view",
      [](ArgsOf<List>& a) {
        socket_option(a);
        a.option("--tenant-id", &List::tenant_id).with_help(kTenantFilterHelp);
        a.option("--name", &List::name).with_help("Event-name filter for the events view");
        // No default is set here, so an absent `--limit` leaves the record's field as its type
        // initializes it.
        a.option("--limit", &List::limit).with_help("Number of events to return (default 100)");
        format_option(a);
      }));
  subs.push_back(leaf<Subscribers, EventsCommand>(
      "subscribers",
      "List subscribers currently active for a given event name. Useful for ops dashboards: \"who fires when I emit "
      "X right now?\"",
      [](ArgsOf<Subscribers>& a) {
        socket_option(a);
        // Required here, unlike the optional `--name` filter of `events list`.
        a.option("--name", &Subscribers::name)
            .mark_required()
            .with_help("Event name to test against every registered subscriber pattern");
        format_option(a);
      }));
  subs.push_back(leaf<Fire, EventsCommand>(
      "fire",
      "Fire an event onto the bus from the CLI (admin path). Requires an `event:publish` (or `admin`) scope on the "
      "connecting key",
      [](ArgsOf<Fire>& a) {
        socket_option(a);
        a.option("--name", &Fire::name).mark_required();
        // The default "{}" is valid JSON, so `events fire` without `--payload` passes the payload
        // check in client_command_tasks.
        a.option("--payload", &Fire::payload)
            .with_default("{}")
            .with_help("JSON payload for the event. Defaults to `{}`");
        a.option("--idempotency-key", &Fire::idempotency_key);
        a.option("--tenant-id", &Fire::tenant_id);
        format_option(a);
      }));
  return group("events", "Outbound event-bus visibility + admin publish (P48 / ADR-057)", std::move(subs));
}

CommandSpec schedules() {
  using namespace schedules_command;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<List, SchedulesCommand>(
      "list",
      "List declared (P50) and dynamic (P50) schedules. `--source` narrows to one half; the default merges both. The "
      "wire shape includes a computed `next_fire_at` per entry",
      [](ArgsOf<List>& a) {
        socket_option(a);
        a.option("--source", &List::source).with_default("all").with_help(kSourceHelp);
        a.option("--tenant-id", &List::tenant_id).with_help(kTenantFilterHelp);
        format_option(a);
      }));
  subs.push_back(leaf<Describe, SchedulesCommand>(
      "describe", "Print a single schedule entry, including `next_fire_at` and the most recent fire history",
      [](ArgsOf<Describe>& a) { named_target_args(a, "Schedule name to describe"); }));
  subs.push_back(leaf<Trigger, SchedulesCommand>(
      "trigger",
      "Force one fire of a registered schedule. Recorded as a manual fire in audit + telemetry. Same dispatch path as "
      "a timer-driven fire",
      [](ArgsOf<Trigger>& a) { named_target_args(a, "Schedule name to fire"); }));
  return group("schedules", "Cron-trigger visibility + admin (P50 / ADR-059)", std::move(subs));
}

CommandSpec conversations() {
  using namespace conversations_command;
  std::vector<CommandSpec> subs;
  subs.push_back(leaf<List, ConversationsCommand>("list", "Enumerate active conversation rooms (P52 / ADR-061)",
                                                  [](ArgsOf<List>& a) {
                                                    socket_option(a);
                                                    a.option("--tenant-id", &List::tenant_id);
                                                    format_option(a);
                                                  }));
  subs.push_back(leaf<Describe, ConversationsCommand>(
      "describe", "Describe one conversation room: resolved config + counters + termination state",
      [](ArgsOf<Describe>& a) { named_target_args(a); }));
  subs.push_back(leaf<Terminate, ConversationsCommand>("terminate",
                                                       "Force-terminate a conversation. Recorded reason: `manual`",
                                                       [](ArgsOf<Terminate>& a) { named_target_args(a); }));
  return group("conversations",
               "Multi-agent conversation visibility + admin (P52 / ADR-061). `list` enumerates active rooms; "
               "`describe <name>` prints one room's resolved config + counters; `terminate <name>` force- closes a "
               "room with reason `manual`",
               std::move(subs));
}

CommandSpec config() {
  using config_command::Show;
  std::vector<CommandSpec> subs;
  // `show` is the only leaf of `config`; the dispatcher reads this alternative with std::get,
  // which depends on that.
  subs.push_back(leaf<Show, ConfigCommand>("show", "Print the resolved runtime config", [](ArgsOf<Show>& a) {
    // A flag filling `explain`, which show_config hands to run_config_show.
    a.option("--explain", &Show::explain)
        .with_help(
            "Print the source that supplied each value alongside the value itself: one of `framework.toml at "
            "<path>`, `.env at <path>`, env var `<name>`, or `built-in default`");
  }));
  return group("config",
               "Operator-tunable config visibility (P51 / ADR-060). `quelmo config show` prints every effective config "
               "value. Add `--explain` to also print the source that supplied each value (`framework.toml at <path>`, "
               "`.env at <path>`, env var `<name>`, or `built-in default`). Use this to verify which path your "
               "override actually flowed through",
               std::move(subs));
}

}  // namespace

// Builds a group spec whose subcommands are the given ones followed by a generated `help` leaf.
CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subcommands) {
  CommandSpec help;
  help.name = "help";
  help.about = "Print this message or the help of the given subcommand(s)";
  // The help role marks this leaf as the one that prints help rather than filling a command
  // record.
  help.role = CommandSpec::Role::help;
  ArgSpec names;
  names.id = "command";
  names.value_name = "COMMAND";
  names.help = "Print help for the subcommand(s)";
  // Repeatable, so `help a b` takes both names as one COMMAND list.
  names.repeatable = true;
  help.args.push_back(std::move(names));

  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  spec.role = CommandSpec::Role::group;
  spec.subcommands = std::move(subcommands);
  // Appended last, so `help` always follows the given subcommands in help order.
  spec.subcommands.push_back(std::move(help));
  return spec;
}

// Assembles the whole grammar from one environment lookup; the returned spec owns everything
// parsing needs, including the shared top-level arguments.
CommandSpec build_grammar(const EnvironmentLookup& environment) {
  DatabaseUrlFallback url;
  // The only read of the variable; every admin leaf gets this same value through `url`.
  url.value = environment(kDatabaseUrlVariable);
  // The value is converted to UTF-8 with lossy replacement before redaction, so bytes that are not
  // valid UTF-8 still yield displayable text; when the variable is unset, `shown` stays empty.
  if (url.value) url.shown = agent_storage::redact_database_url(agent_proto::text::to_utf8_lossy(*url.value));

  std::vector<CommandSpec> subs;
  append_runtime_and_skill_commands(subs);
  // The admin group nests three groups, each of which also gets its own `help` leaf from group.
  subs.push_back(group("admin", "Administrator subcommands: API keys, orgs, LLM endpoints (P27)",
                       {admin_keys(url), admin_llm(url), admin_orgs(url)}));
  subs.push_back(webhooks());
  subs.push_back(events());
  subs.push_back(schedules());
  subs.push_back(conversations());
  subs.push_back(config());

  // The top-level spec is itself a group, so it also receives a `help` subcommand after `config`.
  CommandSpec top = group("quelmo", "Quelmo: runtime for multi-agent systems", std::move(subs));
  top.has_version = true;
  // Held by shared_ptr because fill_top, which outlives this call, must still reach these bindings
  // to fill the Cli record.
  auto args = std::make_shared<ArgsOf<Cli>>();
  args->option("--config", &Cli::config)
      .with_default("framework.toml")
      .with_help(
          "Path to configuration file. If the file is absent, the runtime boots on built-in defaults plus "
          "`QUELMO_*` env-var overrides (zero-config mode, P34 / ADR-026)");
  args->option("--env-file", &Cli::env_file)
      .with_help(
          "Path to a `.env` file to load before the config is read. Defaults to `.env` in the current working "
          "directory or in any ancestor directory; an explicit path overrides that search");
  args->option("--log-level", &Cli::log_level)
      .with_default("info")
      .with_help("Log level (trace, debug, info, warn, error)");
  // The specs list the three global options; their defaults are "framework.toml" for `--config`
  // and "info" for `--log-level`, and `--env-file` has none.
  top.args = args->specs();
  // The lambda copies the shared_ptr, keeping `args` alive as long as the returned spec and
  // writing the matched global values into the Cli record.
  top.fill_top = [args](Cli& cli, const std::vector<ArgMatch>& matches) { args->fill(cli, matches); };
  return top;
}

}  // namespace quelmo::grammar
