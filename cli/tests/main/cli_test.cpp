#include "agent_cli/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"

namespace quelmo {
namespace {

using test_support::Environment;
using test_support::first_line;
using test_support::parse;

constexpr const char* kSocket = "/tmp/quelmo.sock";
const Environment kUrlSet = {{"QUELMO_DATABASE_URL", "sqlite:/var/q.db"}};

// A command line the grammar accepts, and the record it gives.
struct Accepted {
  std::string name;
  std::vector<std::string> args;
  Environment environment;
  Commands command;
};

void expect_accepted(const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cli = parse(c.args, c.environment);
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    EXPECT_EQ(cli->command.index(), c.command.index());
    EXPECT_TRUE(cli->command == c.command);
  }
}

// A command line that ends without a record: its status, stream and first line.
struct Refused {
  std::string name;
  std::vector<std::string> args;
  Environment environment;
  int status;
  OutputStream stream;
  std::string first_line;
};

void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cli = parse(c.args, c.environment);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, c.status);
    EXPECT_EQ(cli.error().stream, c.stream);
    EXPECT_EQ(first_line(cli.error().text), c.first_line);
  }
}

constexpr auto kErr = OutputStream::standard_error;
constexpr auto kOut = OutputStream::standard_output;

TEST(CliParseTest, TopLevelOptionsDefaultAndAreTakenBeforeTheSubcommand) {
  const auto plain = parse({"status"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->config, std::filesystem::path("framework.toml"));
  EXPECT_EQ(plain->log_level, "info");
  EXPECT_FALSE(plain->env_file.has_value());

  const auto given = parse({"--config", "/etc/q.toml", "--env-file=.env.test", "--log-level=debug", "status"});
  ASSERT_TRUE(given.has_value()) << given.error().text;
  EXPECT_EQ(given->config, std::filesystem::path("/etc/q.toml"));
  EXPECT_EQ(given->env_file, std::filesystem::path(".env.test"));
  EXPECT_EQ(given->log_level, "debug");
}

TEST(CliParseTest, EachLeafFillsItsDefaults) {
  using namespace commands;
  expect_accepted({
      {"Start", {"start"}, {}, Start{}},
      {"Status", {"status"}, {}, Status{kSocket, "text"}},
      {"List", {"list"}, {}, List{kSocket, "all", "text"}},
      {"InstallSkill", {"install-skill", "./skill"}, {}, InstallSkill{"./skill", std::nullopt, false, false}},
      {"UninstallSkill", {"uninstall-skill", "web"}, {}, UninstallSkill{"web"}},
      {"ValidateSkill", {"validate-skill", "./skill"}, {}, ValidateSkill{"./skill"}},
      {"Budget", {"budget"}, {}, Budget{kSocket, "text"}},
      {"Run", {"run", "--workers", "a, b", "--input", "{}"}, {}, commands::Run{kSocket, "a, b", "{}", false}},
      {"DagViz", {"dag-viz", "team"}, {}, DagViz{kSocket, "team", "mermaid"}},
      {"ConfigShow", {"config", "show"}, {}, ConfigCommand{config_command::Show{false}}},
      {"WebhooksList", {"webhooks", "list"}, {}, WebhooksCommand{webhooks_command::List{kSocket, "all", {}, "text"}}},
      {"EventsList", {"events", "list"}, {}, EventsCommand{events_command::List{kSocket, {}, {}, {}, "text"}}},
      {"EventsSubscribers", {"events", "subscribers", "--name", "a.b"}, {},
       EventsCommand{events_command::Subscribers{kSocket, "a.b", "text"}}},
      {"EventsFire", {"events", "fire", "--name", "a.b"}, {},
       EventsCommand{events_command::Fire{kSocket, "a.b", "{}", {}, {}, "text"}}},
      {"SchedulesList", {"schedules", "list"}, {}, SchedulesCommand{schedules_command::List{kSocket, "all", {}, "text"}}},
      {"SchedulesDescribe", {"schedules", "describe", "nightly"}, {},
       SchedulesCommand{schedules_command::Describe{kSocket, "nightly", {}, "text"}}},
      {"SchedulesTrigger", {"schedules", "trigger", "nightly"}, {},
       SchedulesCommand{schedules_command::Trigger{kSocket, "nightly", {}, "text"}}},
      {"ConversationsList", {"conversations", "list"}, {},
       ConversationsCommand{conversations_command::List{kSocket, {}, "text"}}},
      {"ConversationsDescribe", {"conversations", "describe", "room"}, {},
       ConversationsCommand{conversations_command::Describe{kSocket, "room", {}, "text"}}},
      {"ConversationsTerminate", {"conversations", "terminate", "room"}, {},
       ConversationsCommand{conversations_command::Terminate{kSocket, "room", {}, "text"}}},
      {"KeysCreate", {"admin", "keys", "create", "--name", "ci"}, kUrlSet,
       AdminCommand{AdminKeysCommand{admin_keys::Create{"ci", "run", {}, "sqlite:/var/q.db", "text"}}}},
      {"KeysList", {"admin", "keys", "list"}, kUrlSet,
       AdminCommand{AdminKeysCommand{admin_keys::List{{}, "sqlite:/var/q.db", "text"}}}},
      {"KeysRevoke", {"admin", "keys", "revoke", "k1"}, kUrlSet,
       AdminCommand{AdminKeysCommand{admin_keys::Revoke{"k1", "sqlite:/var/q.db"}}}},
      {"KeysRotate", {"admin", "keys", "rotate", "k1"}, kUrlSet,
       AdminCommand{AdminKeysCommand{admin_keys::Rotate{"k1", "sqlite:/var/q.db", "text"}}}},
      {"LlmAdd", {"admin", "llm", "add", "--name", "n", "--provider", "p", "--model", "m"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Add{"n", "p", "m", {}, false, {}, {}, {}, "sqlite:/var/q.db", "text"}}}},
      {"LlmAddBulk", {"admin", "llm", "add-bulk", "--provider", "p", "--models", ""}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::AddBulk{"p", {}, false, {}, "", {}, "sqlite:/var/q.db", "text"}}}},
      {"LlmList", {"admin", "llm", "list"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::List{{}, {}, "sqlite:/var/q.db", "text"}}}},
      {"LlmShow", {"admin", "llm", "show", "fast"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Show{"fast", {}, "sqlite:/var/q.db", "text"}}}},
      {"LlmRemove", {"admin", "llm", "remove", "fast"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Remove{"fast", {}, "sqlite:/var/q.db"}}}},
      {"LlmRename", {"admin", "llm", "rename", "--from", "a", "--to", "b"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Rename{"a", "b", {}, "sqlite:/var/q.db"}}}},
      {"LlmRotateWithNoFilter", {"admin", "llm", "rotate", "--database-url", "u"}, {},
       AdminCommand{AdminLlmCommand{admin_llm::Rotate{{}, {}, {}, false, {}, "u", "text"}}}},
      {"OrgsCreate", {"admin", "orgs", "create", "--name", "acme", "--format", "yaml"}, kUrlSet,
       AdminCommand{AdminOrgsCommand{admin_orgs::Create{"acme", "sqlite:/var/q.db", "yaml"}}}},
      {"OrgsList", {"admin", "orgs", "list"}, kUrlSet,
       AdminCommand{AdminOrgsCommand{admin_orgs::List{"sqlite:/var/q.db", "text"}}}},
      {"OrgsRename", {"admin", "orgs", "rename", "o1", "--to", "new"}, kUrlSet,
       AdminCommand{AdminOrgsCommand{admin_orgs::Rename{"o1", "new", "sqlite:/var/q.db"}}}},
      {"OrgsRemove", {"admin", "orgs", "remove", "o1"}, kUrlSet,
       AdminCommand{AdminOrgsCommand{admin_orgs::Remove{"o1", "sqlite:/var/q.db"}}}},
  });
}

TEST(CliParseTest, EachLeafTakesEveryOptionItDeclares) {
  using namespace commands;
  expect_accepted({
      {"Start", {"start", "--socket", "/run/q.sock", "--ws-port", "8080"}, {}, Start{"/run/q.sock", 8080}},
      {"ListWhat", {"list", "tools", "--format", "json", "--socket", "/s"}, {}, List{"/s", "tools", "json"}},
      {"InstallSkillBothFlags", {"install-skill", "git:host/repo", "--target", "/t", "--dry-run", "--allow-undeclared"},
       {}, InstallSkill{"git:host/repo", "/t", true, true}},
      {"RunNoEvents", {"run", "--no-events", "--workers", "a", "--input", "1"}, {}, commands::Run{kSocket, "a", "1", true}},
      {"DagVizUncheckedFormat", {"dag-viz", "--format", "svg", "t"}, {}, DagViz{kSocket, "t", "svg"}},
      {"ConfigShowExplain", {"config", "show", "--explain"}, {}, ConfigCommand{config_command::Show{true}}},
      {"WebhooksListFilters", {"webhooks", "list", "--source", "dynamic", "--tenant-id", "t1", "--format", "json"}, {},
       WebhooksCommand{webhooks_command::List{kSocket, "dynamic", "t1", "json"}}},
      {"EventsListFilters", {"events", "list", "--tenant-id", "t", "--name", "n", "--limit", "0"}, {},
       EventsCommand{events_command::List{kSocket, "t", "n", 0, "text"}}},
      {"EventsFireAll",
       {"events", "fire", "--name", "n", "--payload", "[1]", "--idempotency-key", "k", "--tenant-id", "t"}, {},
       EventsCommand{events_command::Fire{kSocket, "n", "[1]", "k", "t", "text"}}},
      {"KeysRotateFormat", {"admin", "keys", "rotate", "k1", "--format", "json"}, kUrlSet,
       AdminCommand{AdminKeysCommand{admin_keys::Rotate{"k1", "sqlite:/var/q.db", "json"}}}},
      {"KeysCreateAll",
       {"admin", "keys", "create", "--name", "ci", "--scope", "event:publish", "--org-id", "o", "--format", "json"},
       kUrlSet, AdminCommand{AdminKeysCommand{admin_keys::Create{"ci", "event:publish", "o", "sqlite:/var/q.db", "json"}}}},
      {"LlmAddKeyAndKeyStdin",
       {"admin", "llm", "add", "--name", "n", "--provider", "p", "--model", "m", "--key", "k", "--key-stdin",
        "--default-params", "{\"t\":1}", "--org-id", "o"},
       kUrlSet,
       AdminCommand{AdminLlmCommand{
           admin_llm::Add{"n", "p", "m", "k", true, {}, "{\"t\":1}", "o", "sqlite:/var/q.db", "text"}}}},
      {"LlmRotateAll",
       {"admin", "llm", "rotate", "--tag", "t", "--provider", "p", "--new-key", "k", "--new-key-stdin"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Rotate{"t", "p", "k", true, {}, "sqlite:/var/q.db", "text"}}}},
  });
}

TEST(CliParseTest, PositionalValuesStandBeforeBetweenOrAfterOptions) {
  using namespace commands;
  const Commands describe = SchedulesCommand{schedules_command::Describe{kSocket, "nightly", {}, "json"}};
  const Commands rename = AdminCommand{AdminOrgsCommand{admin_orgs::Rename{"o1", "new", "u"}}};
  const Commands revoke = AdminCommand{AdminKeysCommand{admin_keys::Revoke{"k1", "u"}}};
  expect_accepted({
      {"NameBeforeFormat", {"schedules", "describe", "nightly", "--format", "json"}, {}, describe},
      {"NameAfterFormat", {"schedules", "describe", "--format", "json", "nightly"}, {}, describe},
      {"IdBeforeTo", {"admin", "orgs", "rename", "o1", "--to", "new", "--database-url", "u"}, {}, rename},
      {"IdBetween", {"admin", "orgs", "rename", "--to", "new", "o1", "--database-url", "u"}, {}, rename},
      {"IdAfter", {"admin", "orgs", "rename", "--to", "new", "--database-url", "u", "o1"}, {}, rename},
      {"RevokeIdAfterUrl", {"admin", "keys", "revoke", "--database-url", "u", "k1"}, {}, revoke},
      {"RevokeIdBeforeUrl", {"admin", "keys", "revoke", "k1", "--database-url", "u"}, {}, revoke},
  });
}

TEST(CliParseTest, ValuesAfterAnEqualsSignOrADoubleDash) {
  using namespace commands;
  expect_accepted({
      {"JoinedValues", {"run", "--workers=a,b", "--input={\"x\":1}"}, {}, commands::Run{kSocket, "a,b", "{\"x\":1}", false}},
      {"EmptyJoinedValueIsEmptyText", {"run", "--input=", "--workers", "a"}, {}, commands::Run{kSocket, "a", "", false}},
      {"EmptyJoinedOptionalText", {"webhooks", "list", "--tenant-id="}, {},
       WebhooksCommand{webhooks_command::List{kSocket, "all", "", "text"}}},
      {"ValueWithEqualsSigns", {"events", "fire", "--name=a=b", "--payload", "--x=y"}, {},
       EventsCommand{events_command::Fire{kSocket, "a=b", "--x=y", {}, {}, "text"}}},
      {"JoinedValueStartingWithADash", {"run", "--input=-1", "--workers", "a"}, {}, commands::Run{kSocket, "a", "-1", false}},
      {"PositionalAfterDoubleDash", {"validate-skill", "--", "--dir"}, {}, ValidateSkill{"--dir"}},
      {"PositionalLookingLikeASubcommandEnd", {"dag-viz", "++"}, {}, DagViz{kSocket, "++", "mermaid"}},
      {"PositionalNamedLikeASubcommand", {"list", "status"}, {}, List{kSocket, "status", "text"}},
      {"EmptyName", {"uninstall-skill", ""}, {}, UninstallSkill{""}},
  });
}

TEST(CliParseTest, AnOptionOfTheSameCommandIsNeverTakenAsAValue) {
  using namespace commands;
  const auto missing = [](const std::string& label) {
    return "error: a value is required for '" + label + "' but none was supplied";
  };
  expect_refused({
      {"KeyBeforeKeyStdin",
       {"admin", "llm", "add", "--name", "n", "--provider", "p", "--model", "m", "--key", "--key-stdin"}, kUrlSet, 2,
       kErr, missing("--key <KEY>")},
      {"NameBeforeFormat", {"admin", "keys", "create", "--name", "--format", "json"}, kUrlSet, 2, kErr,
       missing("--name <NAME>")},
      {"SocketBeforeHelp", {"status", "--socket", "--help"}, {}, 2, kErr, missing("--socket <SOCKET>")},
      {"SocketBeforeShortHelp", {"status", "--socket", "-h"}, {}, 2, kErr, missing("--socket <SOCKET>")},
      {"ConfigBeforeLogLevel", {"--config", "--log-level", "debug", "status"}, {}, 2, kErr,
       missing("--config <CONFIG>")},
      {"LogLevelBeforeVersion", {"--log-level", "-V", "status"}, {}, 2, kErr, missing("--log-level <LOG_LEVEL>")},
  });
  expect_accepted({
      {"JoinedOptionName", {"status", "--socket=--format"}, {}, Status{"--format", "text"}},
      {"NameOfAnotherCommandsOption", {"status", "--socket", "--workers"}, {}, Status{"--workers", "text"}},
  });
}

TEST(CliParseTest, RepeatableTagsKeepTheirOrder) {
  expect_accepted({
      {"TwoTags", {"admin", "llm", "add", "--name", "n", "--provider", "p", "--model", "m", "--tag", "b", "--tag", "a"},
       kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::Add{"n", "p", "m", {}, false, {"b", "a"}, {}, {}, "sqlite:/var/q.db", "text"}}}},
      {"TagWithAComma", {"admin", "llm", "add-bulk", "--provider", "p", "--models", "a=b", "--tag=x,y"}, kUrlSet,
       AdminCommand{AdminLlmCommand{admin_llm::AddBulk{"p", {}, false, {"x,y"}, "a=b", {}, "sqlite:/var/q.db", "text"}}}},
  });
}

TEST(CliParseTest, NumbersArePlainDecimalsInRange) {
  using namespace commands;
  expect_accepted({
      {"PortZero", {"start", "--ws-port", "0"}, {}, Start{{}, 0}},
      {"PortMaximum", {"start", "--ws-port=65535"}, {}, Start{{}, 65535}},
      {"PortLeadingZeros", {"start", "--ws-port", "007"}, {}, Start{{}, 7}},
      {"LimitMaximum", {"events", "list", "--limit", "18446744073709551615"}, {},
       EventsCommand{events_command::List{kSocket, {}, {}, 18446744073709551615ULL, "text"}}},
  });
  const std::string port = "error: invalid value '{}' for '--ws-port <WS_PORT>': expected a decimal integer in 0..=65535";
  const auto port_error = [&port](const std::string& value) {
    auto text = port;
    text.replace(text.find("{}"), 2, value);
    return text;
  };
  const std::string limit_tail = "' for '--limit <LIMIT>': expected a decimal integer in 0..=18446744073709551615";
  expect_refused({
      {"PortAboveRange", {"start", "--ws-port", "65536"}, {}, 2, kErr, port_error("65536")},
      {"PortNegative", {"start", "--ws-port", "-1"}, {}, 2, kErr, port_error("-1")},
      {"PortHexadecimal", {"start", "--ws-port", "0x10"}, {}, 2, kErr, port_error("0x10")},
      {"PortWithPlusSign", {"start", "--ws-port", "+5"}, {}, 2, kErr, port_error("+5")},
      {"PortWithSpace", {"start", "--ws-port", " 5"}, {}, 2, kErr, port_error(" 5")},
      {"PortEmpty", {"start", "--ws-port="}, {}, 2, kErr, port_error("")},
      {"PortWord", {"start", "--ws-port", "http"}, {}, 2, kErr, port_error("http")},
      {"LimitTwoToTheSixtyFour", {"events", "list", "--limit", "18446744073709551616"}, {}, 2, kErr,
       "error: invalid value '18446744073709551616" + limit_tail},
      {"LimitFraction", {"events", "list", "--limit", "1.5"}, {}, 2, kErr, "error: invalid value '1.5" + limit_tail},
      {"LimitNegative", {"events", "list", "--limit=-1"}, {}, 2, kErr, "error: invalid value '-1" + limit_tail},
  });
}

TEST(CliParseTest, DatabaseUrlComesFromTheOptionOrElseTheVariableAsItWasAtParse) {
  const auto orgs_list = [](std::string url) {
    return Commands{AdminCommand{AdminOrgsCommand{admin_orgs::List{std::move(url), "text"}}}};
  };
  expect_accepted({
      {"FromTheVariable", {"admin", "orgs", "list"}, {{"QUELMO_DATABASE_URL", "postgres://h/db"}},
       orgs_list("postgres://h/db")},
      {"EmptyVariableCounts", {"admin", "orgs", "list"}, {{"QUELMO_DATABASE_URL", ""}}, orgs_list("")},
      {"OptionWins", {"admin", "orgs", "list", "--database-url", "sqlite:/a.db"},
       {{"QUELMO_DATABASE_URL", "postgres://h/db"}}, orgs_list("sqlite:/a.db")},
      {"OptionWithoutVariable", {"admin", "orgs", "list", "--database-url=sqlite:/a.db"}, {}, orgs_list("sqlite:/a.db")},
  });
  expect_refused({
      {"Missing", {"admin", "orgs", "list"}, {}, 2, kErr, "error: the following required arguments were not provided:"},
      {"VariableNotUtf8", {"admin", "orgs", "list"}, {{"QUELMO_DATABASE_URL", "postgres://h/\xff"}}, 2, kErr,
       "error: invalid UTF-8 was detected in one or more arguments"},
  });
  const auto missing = parse({"admin", "keys", "revoke", "k1"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "error: the following required arguments were not provided:\n"
            "  --database-url <DATABASE_URL>\n"
            "\n"
            "Usage: quelmo admin keys revoke --database-url <DATABASE_URL> <ID>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliParseTest, HelpShowsTheVariableWithItsPasswordsHidden) {
  const auto help = parse({"admin", "orgs", "list", "--help"},
                          {{"QUELMO_DATABASE_URL", "postgres://admin:s3cret@db:5432/q?sslmode=require&password=s3cret"}});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_NE(help.error().text.find(
                "      --database-url <DATABASE_URL>  "
                "[env: QUELMO_DATABASE_URL=postgres://admin:***@db:5432/q?sslmode=require&password=***]\n"),
            std::string::npos)
      << help.error().text;
  EXPECT_EQ(help.error().text.find("s3cret"), std::string::npos);

  const auto unset = parse({"admin", "orgs", "list", "--help"});
  ASSERT_FALSE(unset.has_value());
  EXPECT_NE(unset.error().text.find("  [env: QUELMO_DATABASE_URL=]\n"), std::string::npos) << unset.error().text;
}

TEST(CliParseTest, TextMustBeUtf8WhilePathsTakeAnyBytes) {
  using namespace commands;
  expect_accepted({
      {"PathBytes", {"validate-skill", "/tmp/\xff\xfe"}, {}, ValidateSkill{"/tmp/\xff\xfe"}},
  });
  const auto config = parse({"--config", "/etc/\xff.toml", "status"});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->config.native(), "/etc/\xff.toml");

  const std::string invalid = "error: invalid UTF-8 was detected in one or more arguments";
  expect_refused({
      {"TextOption", {"status", "--format", "js\xc3"}, {}, 2, kErr, invalid},
      {"TextPositional", {"uninstall-skill", "\xc0\xaf"}, {}, 2, kErr, invalid},
      {"TopLevelText", {"--log-level", "\xff", "status"}, {}, 2, kErr, invalid},
      {"RepeatedTag", {"admin", "llm", "add-bulk", "--provider", "p", "--models", "m", "--tag", "a", "--tag", "\xff"},
       kUrlSet, 2, kErr, invalid},
      {"SubcommandName", {"stat\xffus"}, {}, 2, kErr, "error: unrecognized subcommand 'stat\xef\xbf\xbdus'"},
      {"EmptyPath", {"validate-skill", ""}, {}, 2, kErr,
       "error: a value is required for '<PATH>' but none was supplied"},
      {"EmptyConfigPath", {"--config=", "status"}, {}, 2, kErr,
       "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {"EmptyEnvFilePath", {"--env-file", "", "status"}, {}, 2, kErr,
       "error: a value is required for '--env-file <ENV_FILE>' but none was supplied"},
  });
}

TEST(CliParseTest, RefusesLinesTheGrammarDoesNotTake) {
  const std::string missing = "error: the following required arguments were not provided:";
  expect_refused({
      {"StartVersion", {"start", "--version"}, {}, 2, kErr, "error: unexpected argument '--version' found"},
      {"TopLevelOptionAfterSubcommand", {"start", "--log-level", "debug"}, {}, 2, kErr,
       "error: unexpected argument '--log-level' found"},
      {"TopLevelOptionAfterDoubleDash", {"status", "--", "--config", "x"}, {}, 2, kErr,
       "error: unexpected argument '--config' found"},
      {"ConfigTwice", {"--config", "a", "--config", "b", "status"}, {}, 2, kErr,
       "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {"NameTwice", {"events", "list", "--name", "a", "--name=b"}, {}, 2, kErr,
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {"FlagTwice", {"install-skill", "s", "--dry-run", "--dry-run"}, {}, 2, kErr,
       "error: the argument '--dry-run' cannot be used multiple times"},
      {"SingleUseTagOfList", {"admin", "llm", "list", "--tag", "a", "--tag", "b"}, kUrlSet, 2, kErr,
       "error: the argument '--tag <TAG>' cannot be used multiple times"},
      {"SingleUseTagOfRotate", {"admin", "llm", "rotate", "--tag", "a", "--tag", "b"}, kUrlSet, 2, kErr,
       "error: the argument '--tag <TAG>' cannot be used multiple times"},
      {"ScopeTwice", {"admin", "keys", "create", "--name", "n", "--scope", "run", "--scope", "read"}, kUrlSet, 2, kErr,
       "error: the argument '--scope <SCOPE>' cannot be used multiple times"},
      {"ValueGivenToAFlag", {"install-skill", "s", "--dry-run=yes"}, {}, 2, kErr,
       "error: unexpected value 'yes' for '--dry-run' found; no more were expected"},
      {"EmptyValueGivenToAFlag", {"run", "--workers", "a", "--input", "1", "--no-events="}, {}, 2, kErr,
       "error: unexpected value '' for '--no-events' found; no more were expected"},
      {"OptionWithoutValue", {"events", "list", "--name"}, {}, 2, kErr,
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {"UnknownOption", {"status", "--verbose"}, {}, 2, kErr, "error: unexpected argument '--verbose' found"},
      {"UnknownSubcommand", {"statuses"}, {}, 2, kErr, "error: unrecognized subcommand 'statuses'"},
      {"UnknownNestedSubcommand", {"admin", "users"}, {}, 2, kErr, "error: unrecognized subcommand 'users'"},
      {"SecondPositional", {"uninstall-skill", "a", "b"}, {}, 2, kErr, "error: unexpected argument 'b' found"},
      {"PositionalOfAListWithout", {"conversations", "list", "room"}, {}, 2, kErr,
       "error: unexpected argument 'room' found"},
      {"RunWithoutWorkers", {"run", "--input", "{}"}, {}, 2, kErr, missing},
      {"RunWithoutInput", {"run", "--workers", "a"}, {}, 2, kErr, missing},
      {"DagVizWithoutTeam", {"dag-viz"}, {}, 2, kErr, missing},
      {"InstallSkillWithoutSource", {"install-skill", "--dry-run"}, {}, 2, kErr, missing},
      {"ValidateSkillWithoutPath", {"validate-skill"}, {}, 2, kErr, missing},
      {"SubscribersWithoutName", {"events", "subscribers"}, {}, 2, kErr, missing},
      {"SubscribersTakeNoTenant", {"events", "subscribers", "--name", "n", "--tenant-id", "t"}, {}, 2, kErr,
       "error: unexpected argument '--tenant-id' found"},
      {"TriggerByNameOption", {"schedules", "trigger", "--name", "nightly"}, {}, 2, kErr,
       "error: unexpected argument '--name' found"},
      {"DescribeTwoNames", {"schedules", "describe", "a", "b"}, {}, 2, kErr, "error: unexpected argument 'b' found"},
      {"ConversationsTerminateWithoutName", {"conversations", "terminate"}, {}, 2, kErr, missing},
      {"OrgsRenameFormat", {"admin", "orgs", "rename", "o", "--to", "n", "--format", "json"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--format' found"},
      {"OrgsRemoveWithoutId", {"admin", "orgs", "remove"}, kUrlSet, 2, kErr, missing},
      {"OrgsTakeNoOrgId", {"admin", "orgs", "list", "--org-id", "o"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--org-id' found"},
      {"KeysRevokeFormat", {"admin", "keys", "revoke", "k", "--format", "json"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--format' found"},
      {"KeysRotateOrgId", {"admin", "keys", "rotate", "k", "--org-id", "o"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--org-id' found"},
      {"LlmShowByNameOption", {"admin", "llm", "show", "--name", "x"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--name' found"},
      {"LlmRemoveFormat", {"admin", "llm", "remove", "x", "--format", "json"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--format' found"},
      {"LlmRenameFormat", {"admin", "llm", "rename", "--from", "a", "--to", "b", "--format", "json"}, kUrlSet, 2, kErr,
       "error: unexpected argument '--format' found"},
      {"LlmAddWithoutModel", {"admin", "llm", "add", "--name", "n", "--provider", "p"}, kUrlSet, 2, kErr, missing},
      {"MissingSubcommandAfterOptions", {"--log-level", "debug"}, {}, 2, kErr,
       "error: 'quelmo' requires a subcommand but one was not provided"},
      {"MissingNestedSubcommandAfterDoubleDash", {"admin", "--"}, {}, 2, kErr,
       "error: 'quelmo admin' requires a subcommand but one was not provided"},
  });
}

TEST(CliParseTest, HelpAndVersionEndTheParse) {
  expect_refused({
      {"Nothing", {}, {}, 2, kErr, "Quelmo: runtime for multi-agent systems"},
      {"Version", {"--version"}, {}, 0, kOut, "quelmo 0.1.6"},
      {"ShortVersion", {"-V"}, {}, 0, kOut, "quelmo 0.1.6"},
      {"VersionBeforeASubcommand", {"-V", "status"}, {}, 0, kOut, "quelmo 0.1.6"},
      {"ValueGivenToVersion", {"--version=1"}, {}, 2, kErr,
       "error: unexpected value '1' for '--version' found; no more were expected"},
      {"Help", {"--help"}, {}, 0, kOut, "Quelmo: runtime for multi-agent systems"},
      {"HelpSubcommand", {"help"}, {}, 0, kOut, "Quelmo: runtime for multi-agent systems"},
      {"BareGroup", {"events"}, {}, 2, kErr, "Outbound event-bus visibility + admin publish (P48 / ADR-057)"},
      {"BareGroupAfterTopLevelOptions", {"--config", "x", "config"}, {}, 2, kErr,
       "Operator-tunable config visibility (P51 / ADR-060). `quelmo config show` prints every effective config value. "
       "Add `--explain` to also print the source that supplied each value (`framework.toml at <path>`, `.env at "
       "<path>`, env var `<name>`, or `built-in default`). Use this to verify which path your override actually "
       "flowed through"},
      {"BareNestedGroup", {"admin", "llm"}, {}, 2, kErr, "Manage named LLM endpoints (encrypted at rest)"},
      {"GroupHelpFlag", {"events", "--help"}, {}, 0, kOut, "Outbound event-bus visibility + admin publish (P48 / ADR-057)"},
      {"HelpOfAGroup", {"help", "events"}, {}, 0, kOut, "Outbound event-bus visibility + admin publish (P48 / ADR-057)"},
      {"HelpOfANestedCommand", {"help", "admin", "orgs", "remove"}, {}, 0, kOut,
       "Remove an org and cascade its api_keys + llm_endpoints."},
      {"HelpSubcommandOfAGroup", {"admin", "help", "orgs", "remove"}, {}, 0, kOut,
       "Remove an org and cascade its api_keys + llm_endpoints."},
      {"HelpOfHelp", {"help", "help"}, {}, 0, kOut, "Print this message or the help of the given subcommand(s)"},
      {"HelpOfAnUnknownCommand", {"help", "nope"}, {}, 2, kErr, "error: unrecognized subcommand 'nope'"},
      {"ShortHelpOfALeaf", {"run", "-h"}, {}, 0, kOut, "Run a workflow of workers over an input JSON value"},
      {"LongHelpOfALeaf", {"run", "--help"}, {}, 0, kOut, "Run a workflow of workers over an input JSON value."},
      {"HelpWinsOverMissingArguments", {"admin", "keys", "create", "-h"}, {}, 0, kOut,
       "Create a new API key. Plaintext is printed once, store it safely"},
      {"HelpOfTheHigherLevelFirst", {"-h", "status"}, {}, 0, kOut, "Quelmo: runtime for multi-agent systems"},
  });
}

TEST(CliParseTest, UsageLinesNameTheProgramAsItWasStarted) {
  const auto parse_as = [](std::string argv0, std::vector<std::string> args) {
    args.insert(args.begin(), std::move(argv0));
    return Cli::parse(args, test_support::lookup({}), OutputColours{});
  };
  struct Case {
    std::string name;
    std::string argv0;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {"Path", "/usr/local/bin/quelmo", "Usage: quelmo status [OPTIONS]"},
      {"OtherName", "./bin/q", "Usage: q status [OPTIONS]"},
      {"TrailingSlash", "/opt/ql/", "Usage: ql status [OPTIONS]"},
      {"NotUtf8", "/bin/q\xff", "Usage: quelmo status [OPTIONS]"},
      {"Empty", "", "Usage: quelmo status [OPTIONS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = parse_as(c.argv0, {"status", "--bogus"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("\n\n" + c.usage + "\n\n"), std::string::npos) << refused.error().text;
  }
  const auto version = parse_as("/usr/bin/q", {"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().text, "quelmo 0.1.6\n");
}

}  // namespace
}  // namespace quelmo
