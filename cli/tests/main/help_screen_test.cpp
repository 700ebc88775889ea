/*
 * Tests the help screens and usage-error screens produced by the command-line parser. The shared
 * parse helper returns a value when the arguments parse. Otherwise it returns an error holding the
 * text to print, the exit status and the target stream; help requests also take that error path.
 * help_text checks the status and stream and returns the text, which is compared with expected
 * screens held in raw string constants. The last tests pass an OutputColours pair to check ANSI
 * styling and the usage-error hint.
 */
#include "agent_cli/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"

namespace quelmo {
namespace {

using test_support::parse;

// The text a help request prints, with the status and stream it ends with.
std::string help_text(const std::vector<std::string>& args, int status = 0,
                      OutputStream stream = OutputStream::standard_output, test_support::Environment environment = {}) {
  // A help request never parses to a value. If it does, the test records a failure and returns
  // empty text, so the caller's comparison fails too. Explicit help defaults to status 0 on
  // standard output; a usage error is checked with status 2 on standard error.
  const auto result = parse(args, std::move(environment));
  if (result.has_value()) {
    ADD_FAILURE() << "the line parses";
    return {};
  }
  EXPECT_EQ(result.error().status, status);
  EXPECT_EQ(result.error().stream, stream);
  return result.error().text;
}

// Lists the commands in the order they are registered. Long descriptions stay on one line rather
// than wrapping, and the option descriptions are aligned to the longest option column.
constexpr const char* kTopLevelHelp = R"(Quelmo: runtime for multi-agent systems

Usage: quelmo [OPTIONS] <COMMAND>

Commands:
  start            Start the framework runtime
  status           Show runtime status
  list             List registered tools / workers / teams / skills
  install-skill    Install a skill from a local directory or a `git:<host/repo>` specifier
  uninstall-skill  Uninstall a skill by name from the configured skills directories
  validate-skill   Validate a skill directory against the Agent Skills spec
  budget           Show current budget usage, per-worker and per-DAG
  run              Run a workflow of workers over an input JSON value
  dag-viz          Render a registered team's dependency graph (ADR-013 / P22)
  admin            Administrator subcommands: API keys, orgs, LLM endpoints (P27)
  webhooks         Webhook authoring + visibility (P41 + P42 / ADR-047)
  events           Outbound event-bus visibility + admin publish (P48 / ADR-057)
  schedules        Cron-trigger visibility + admin (P50 / ADR-059)
  conversations    Multi-agent conversation visibility + admin (P52 / ADR-061). `list` enumerates active rooms; `describe <name>` prints one room's resolved config + counters; `terminate <name>` force- closes a room with reason `manual`
  config           Operator-tunable config visibility (P51 / ADR-060). `quelmo config show` prints every effective config value. Add `--explain` to also print the source that supplied each value (`framework.toml at <path>`, `.env at <path>`, env var `<name>`, or `built-in default`). Use this to verify which path your override actually flowed through
  help             Print this message or the help of the given subcommand(s)

Options:
      --config <CONFIG>        Path to configuration file. If the file is absent, the runtime boots on built-in defaults plus `QUELMO_*` env-var overrides (zero-config mode, P34 / ADR-026) [default: framework.toml]
      --env-file <ENV_FILE>    Path to a `.env` file to load before the config is read. Defaults to `.env` in the current working directory or in any ancestor directory; an explicit path overrides that search
      --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error) [default: info]
  -h, --help                   Print help
  -V, --version                Print version
)";

// The same text is expected whether the group's help is asked for or shown because the group was
// given no subcommand.
constexpr const char* kEventsHelp = R"(Outbound event-bus visibility + admin publish (P48 / ADR-057)

Usage: quelmo events <COMMAND>

Commands:
  list         Merged list of registered subscribers + recent events on the outbound bus. `--name` narrows the events view
  subscribers  List subscribers currently active for a given event name. Useful for ops dashboards: "who fires when I emit X right now?"
  fire         Fire an event onto the bus from the CLI (admin path). Requires an `event:publish` (or `admin`) scope on the connecting key
  help         Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// The part shared by run's short and long help, starting at the usage line. Required options
// follow [OPTIONS] in the usage line.
constexpr const char* kRunOptions = R"(Usage: quelmo run [OPTIONS] --workers <WORKERS> --input <INPUT>

Options:
      --socket <SOCKET>    [default: /tmp/quelmo.sock]
      --workers <WORKERS>
      --input <INPUT>
      --no-events          Disable live event progress on stderr; use the one-shot RPC
  -h, --help               Print help
)";

// All three spellings of a help request give status 0 on standard output.
TEST(HelpScreenTest, TopLevelHelpListsTheCommandsInBuildingOrderAndTheOptions) {
  EXPECT_EQ(help_text({"--help"}), kTopLevelHelp);
  EXPECT_EQ(help_text({"-h"}), kTopLevelHelp);
  EXPECT_EQ(help_text({"help"}), kTopLevelHelp);
  // Nothing at all shows the same screen as a usage error.
  EXPECT_EQ(help_text({}, 2, OutputStream::standard_error), kTopLevelHelp);
}

// A group with no subcommand is a usage error, giving status 2 on standard error. The three
// explicit help forms give the same text on standard output.
TEST(HelpScreenTest, AGroupAloneShowsItsHelpOnStandardError) {
  EXPECT_EQ(help_text({"events"}, 2, OutputStream::standard_error), kEventsHelp);
  EXPECT_EQ(help_text({"help", "events"}), kEventsHelp);
  EXPECT_EQ(help_text({"events", "--help"}), kEventsHelp);
  EXPECT_EQ(help_text({"events", "help"}), kEventsHelp);
}

// -h shows the short about, which has no trailing period. --help and "help run" both show the long
// about, with its closing period, its second paragraph and a blank line.
TEST(HelpScreenTest, ShortHelpShowsTheAboutAndLongHelpTheLongAbout) {
  EXPECT_EQ(help_text({"run", "-h"}),
            std::string("Run a workflow of workers over an input JSON value\n\n") + kRunOptions);
  const std::string long_help =
      "Run a workflow of workers over an input JSON value.\n"
      "\n"
      "By default, streams live progress (node started / completed / failed / \u2026) to stderr via the "
      "`workflow.run_stream` RPC. Use `--no-events` to fall back to the one-shot `workflow.run`.\n"
      "\n";
  EXPECT_EQ(help_text({"run", "--help"}), long_help + kRunOptions);
  EXPECT_EQ(help_text({"help", "run"}), long_help + kRunOptions);
}

// The second paragraph appears only in the command's own long help; the group's list shows just
// the first line. The env annotation is empty after the equals sign when the variable is unset.
TEST(HelpScreenTest, OrgsRemoveShowsItsTwoParagraphsOnlyInItsOwnLongHelp) {
  EXPECT_EQ(help_text({"admin", "orgs", "remove", "--help"}), R"(Remove an org and cascade its api_keys + llm_endpoints.

The seeded default org cannot be removed.

Usage: quelmo admin orgs remove --database-url <DATABASE_URL> <ID>

Arguments:
  <ID>

Options:
      --database-url <DATABASE_URL>  [env: QUELMO_DATABASE_URL=]
  -h, --help                         Print help
)");
  EXPECT_EQ(help_text({"admin", "orgs", "--help"}), R"(Manage organizations (only meaningful with QUELMO_MULTI_TENANT=1)

Usage: quelmo admin orgs <COMMAND>

Commands:
  create  Create a new org (multi-tenant deployments only)
  list    List every org, includes the default row seeded on first migrate
  rename  Rename an org in place (id preserved)
  remove  Remove an org and cascade its api_keys + llm_endpoints
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)");
}

// With QUELMO_DATABASE_URL set in the environment, its value appears in the env annotation, and
// the scope option shows its default.
TEST(HelpScreenTest, KeysCreateListsScopeWithItsDefaultAndTheDatabaseVariable) {
  EXPECT_EQ(help_text({"admin", "keys", "create", "--help"}, 0, OutputStream::standard_output,
                      {{"QUELMO_DATABASE_URL", "sqlite:/var/lib/quelmo.db"}}),
            R"(Create a new API key. Plaintext is printed once, store it safely

Usage: quelmo admin keys create [OPTIONS] --name <NAME> --database-url <DATABASE_URL>

Options:
      --name <NAME>
      --scope <SCOPE>                Scope: read | run | webhook_admin | event_publish | event_subscribe | schedule_admin | conversation_admin | admin | super_admin [default: run]
      --org-id <ORG_ID>              Optional org id; defaults to the single-tenant default org
      --database-url <DATABASE_URL>  [env: QUELMO_DATABASE_URL=sqlite:/var/lib/quelmo.db]
      --format <FORMAT>              [default: text]
  -h, --help                         Print help
)");
}

// The group lists the short about, which has no trailing period.
TEST(HelpScreenTest, LlmAddShowsItsLongAboutAndTheGroupListItsAbout) {
  EXPECT_EQ(help_text({"admin", "llm", "add", "--help"}),
            R"(Register a single LLM endpoint under a name.

Pass the provider API key via `--key <plaintext>` (visible in the process list on Unix, avoid on shared hosts) or `--key-stdin` (read one line from stdin; no process-list leak).

Usage: quelmo admin llm add [OPTIONS] --name <NAME> --provider <PROVIDER> --model <MODEL> --database-url <DATABASE_URL>

Options:
      --name <NAME>
      --provider <PROVIDER>
      --model <MODEL>
      --key <KEY>                        Plaintext provider key. Mutually exclusive with `--key-stdin`
      --key-stdin                        Read the plaintext provider key from stdin (one line)
      --tag <TAGS>
      --default-params <DEFAULT_PARAMS>  Optional default params as a JSON object (e.g. `{"temperature":0.3}`)
      --org-id <ORG_ID>
      --database-url <DATABASE_URL>      [env: QUELMO_DATABASE_URL=]
      --format <FORMAT>                  [default: text]
  -h, --help                             Print help
)");
  const auto group = help_text({"admin", "llm", "--help"});
  EXPECT_NE(group.find("\n  add       Register a single LLM endpoint under a name\n"), std::string::npos) << group;
  // The long about of `add` is 223 bytes.
  const auto add = help_text({"admin", "llm", "add", "--help"});
  // find gives the byte offset of the blank line before Usage. The first paragraph, the blank line
  // between paragraphs and the second paragraph therefore take up 223 bytes.
  EXPECT_EQ(add.find("\n\nUsage:"), 223U);
}

// The Arguments section comes before Options. An optional positional argument is shown in square
// brackets with its default.
TEST(HelpScreenTest, ArgumentsComeBeforeOptionsWithTheirDefaults) {
  EXPECT_EQ(help_text({"list", "-h"}), R"(List registered tools / workers / teams / skills

Usage: quelmo list [OPTIONS] [WHAT]

Arguments:
  [WHAT]  [default: all]

Options:
      --socket <SOCKET>  [default: /tmp/quelmo.sock]
      --format <FORMAT>  [default: text]
  -h, --help             Print help
)");
  // A repeatable argument is marked with a trailing ellipsis in both the usage line and the
  // Arguments section.
  EXPECT_EQ(help_text({"help", "help"}), R"(Print this message or the help of the given subcommand(s)

Usage: quelmo help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)

Options:
  -h, --help  Print help
)");
}

// Headings are bold and underlined, command and option names are bold, and the about text stays
// unstyled.
TEST(HelpScreenTest, ColoursStyleHeadingsNamesAndTheErrorMark) {
  // Going by the test further down, the first flag colours standard output and the second colours
  // standard error.
  const OutputColours colours{true, true};
  const auto help = parse({"config", "-h"}, {}, colours);
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text, std::string("Operator-tunable config visibility (P51 / ADR-060). `quelmo config show` "
                                           "prints every effective config value. Add `--explain` to also print the "
                                           "source that supplied each value (`framework.toml at <path>`, `.env at "
                                           "<path>`, env var `<name>`, or `built-in default`). Use this to verify "
                                           "which path your override actually flowed through\n"
                                           "\n"
                                           "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquelmo config\x1b[0m <COMMAND>\n"
                                           "\n"
                                           "\x1b[1m\x1b[4mCommands:\x1b[0m\n"
                                           "  \x1b[1mshow\x1b[0m  Print the resolved runtime config\n"
                                           "  \x1b[1mhelp\x1b[0m  Print this message or the help of the given "
                                           "subcommand(s)\n"
                                           "\n"
                                           "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
                                           "  \x1b[1m-h, --help\x1b[0m  Print help\n"));

  // A usage error has a bold red "error:" mark, a styled usage line and a bold --help in the
  // closing hint.
  const auto error = parse({"config", "show", "--bogus"}, {}, colours);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text,
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '--bogus' found\n"
            "\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquelmo config show\x1b[0m [OPTIONS]\n"
            "\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

// Explicit help goes to standard output, which is uncoloured here. The bare invocation's usage
// error goes to standard error, which is coloured.
TEST(HelpScreenTest, ColoursFollowTheStreamTheScreenGoesTo) {
  const auto on_error_only = OutputColours{false, true};
  const auto help = parse({"--help"}, {}, on_error_only);
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text, kTopLevelHelp);
  const auto bare = parse({}, {}, on_error_only);
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().text.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
}

// --log-level accepts its value, but with no subcommand the screen lists every subcommand in
// registration order, followed by the usage line and the hint. No colour is used by default.
TEST(HelpScreenTest, UsageErrorScreenEndsWithTheHint) {
  const auto refused = parse({"--log-level", "debug"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "error: 'quelmo' requires a subcommand but one was not provided\n"
            "  [subcommands: start, status, list, install-skill, uninstall-skill, validate-skill, budget, run, "
            "dag-viz, admin, webhooks, events, schedules, conversations, config, help]\n"
            "\n"
            "Usage: quelmo [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace quelmo
