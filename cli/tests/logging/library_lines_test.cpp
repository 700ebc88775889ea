// Lines that the libraries log, made by the libraries' own code, through the program's layouts and
// filter: the message stands alone, the fields keep their names and JSON types, the target names
// the emitting module, and a directive for a module passes or stops exactly that module's lines.

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/human_line.hpp"
#include "agent_cli/logging/json_line.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/webhook/webhook_server.hpp"
#include "agent_sandbox/backend/selection.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "logging/line_fixture.hpp"
#include "sql/pool.hpp"
#include "support/log_capture.hpp"

namespace agent_cli::logging {
namespace {

using agent_proto::test_support::LogCapture;
using namespace std::chrono_literals;

// The lines of `run`.
std::vector<LogCapture::Line> lines_of(const std::function<void()>& run) {
  const LogCapture capture;
  run();
  return capture.lines();
}

// A connection pool whose every acquisition counts as slow.
void acquire_slowly() {
  agent_storage::sql::PoolSettings settings;
  settings.slow_acquire = std::chrono::milliseconds(-1);
  auto pool = agent_storage::sql::Pool<std::string>::create(
      "sqlite", settings, [] { return std::expected<std::string, agent_storage::sql::DriverError>("connection"); },
      [](std::string&) { return true; });
  EXPECT_TRUE(pool->acquire().has_value());
}

agent_skills::parser::ParsedSkill skill_named(std::string name) {
  agent_skills::parser::ParsedSkill skill;
  skill.frontmatter.name = std::move(name);
  skill.frontmatter.description = "Use when testing";
  skill.body = "Body of the skill.";
  return skill;
}

// Two skills of one extension, unregistered together: the lines of the unregistering.
std::vector<LogCapture::Line> unregister_an_extensions_skills() {
  agent_skills::registry::SkillRegistry registry(2);
  const auto source = agent_skills::registry::SkillSource::package("ext");
  EXPECT_TRUE(registry.register_skill(skill_named("a"), source));
  EXPECT_TRUE(registry.register_skill(skill_named("b"), source));
  const LogCapture capture;
  EXPECT_EQ(registry.unregister_by_source(source), 2U);
  return capture.lines();
}

// The webhook ingress bound on a port of the loopback address, then shut down.
void bind_the_webhook_ingress() {
  agent_runtime::config::WebhookIngressConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  agent_runtime::webhook::WebhookServerState state;
  state.config = std::make_shared<const agent_runtime::config::WebhookIngressConfig>(config);
  boost::asio::io_context io;
  bool bound = false;
  boost::asio::co_spawn(
      io,
      [&bound, state]() -> agent_async::Task<void> {
        auto binding = co_await agent_runtime::webhook::bind_webhook_ingress_with_hitl(state);
        if (!binding) co_return;
        bound = true;
        co_await binding->shutdown();
      },
      agent_async::LogCompletion{"webhook ingress of the test"});
  io.run_for(30s);
  EXPECT_TRUE(bound);
}

struct LibraryLineCase {
  std::string_view name;
  // Runs the library's code and yields what it logged.
  std::function<std::vector<LogCapture::Line>()> produce;
  // The line looked at: the first of this target.
  std::string_view target;
  // The field whose value the run decides ("" for none); "{}" in the lines stands for it.
  std::string_view varying_field;
  std::string json;
  std::string human;
  // A directive list that lets the line through, and one that stops it.
  std::string_view passing_filter;
  std::string_view stopping_filter;
};

std::string with_value(std::string text, const std::string& value) {
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

TEST(LibraryLinesTest, ALibraryLineThroughTheLayoutsAndTheFilter) {
  const std::vector<LibraryLineCase> cases = {
      {"Storage", [] { return lines_of(acquire_slowly); }, "agent_storage::sql", "elapsed_ms",
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"WARN","message":"acquiring a connection was slow",)"
       R"("driver":"sqlite","elapsed_ms":{},"target":"agent_storage::sql"})"
       "\n",
       "2024-05-01T12:00:00.250Z  WARN agent_storage::sql: acquiring a connection was slow driver=\"sqlite\" "
       "elapsed_ms={}\n",
       "error,agent_storage=warn", "info,agent_storage::sql=error"},
      {"Skills", unregister_an_extensions_skills, "agent_skills::registry", "",
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"INFO","message":"Unregistered skills by source",)"
       R"j("dropped":2,"source":"Package(\"ext\")","target":"agent_skills::registry"})j"
       "\n",
       "2024-05-01T12:00:00.250Z  INFO agent_skills::registry: Unregistered skills by source dropped=2 "
       "source=\"Package(\\\"ext\\\")\"\n",
       "warn,agent_skills::registry=info", "info,agent_skills=warn"},
      {"Webhook", [] { return lines_of(bind_the_webhook_ingress); }, "agent_runtime::webhook::server", "addr",
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"INFO","message":"webhook ingress server listening",)"
       R"("addr":"{}","target":"agent_runtime::webhook::server"})"
       "\n",
       "2024-05-01T12:00:00.250Z  INFO agent_runtime::webhook::server: webhook ingress server listening "
       "addr=\"{}\"\n",
       "agent_runtime::webhook=info", "agent_runtime::webhook_runtime=trace"},
      {"Sandbox",
       [] {
         return lines_of([] { static_cast<void>(agent_sandbox::backend::choose_backend("no-such-backend")); });
       },
       "agent_sandbox::backend", "",
       R"({"timestamp":"2024-05-01T12:00:00.250Z","level":"WARN","message":"Sandbox backend 'no-such-backend' )"
       R"j(unavailable; falling back to unrestricted (every sandboxed call will surface SandboxBackendUnavailable)",)j"
       R"("error":"[SandboxBackendUnavailable] Sandbox backend 'unrestricted' is unavailable: unknown backend )"
       R"('no-such-backend'","target":"agent_sandbox::backend"})"
       "\n",
       "2024-05-01T12:00:00.250Z  WARN agent_sandbox::backend: Sandbox backend 'no-such-backend' unavailable; "
       "falling back to unrestricted (every sandboxed call will surface SandboxBackendUnavailable) "
       "error=\"[SandboxBackendUnavailable] Sandbox backend 'unrestricted' is unavailable: unknown backend "
       "'no-such-backend'\"\n",
       "off,agent_sandbox::backend=warn", "warn,agent_sandbox=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = c.produce();
    const auto of_target =
        std::find_if(lines.begin(), lines.end(), [&c](const LogCapture::Line& line) { return line.target == c.target; });
    ASSERT_NE(of_target, lines.end());
    const LogCapture::Line& line = *of_target;
    std::string varying;
    if (!c.varying_field.empty()) {
      const auto found = line.fields.find(c.varying_field);
      ASSERT_NE(found, line.fields.end());
      varying = found->second;
    }
    std::vector<agent_log::Field> fields;
    for (const auto& field : line.values) fields.push_back(agent_log::to_view(field));
    const agent_log::Event event =
        test_support::event(line.level, line.target, line.message, fields);

    std::string json;
    append_json_line(json, event);
    EXPECT_EQ(json, with_value(c.json, varying));
    std::string human;
    append_human_line(human, event, false);
    EXPECT_EQ(human, with_value(c.human, varying));

    const auto passing = parse_strict(c.passing_filter);
    ASSERT_TRUE(passing.has_value()) << passing.error().reason;
    EXPECT_TRUE(passing->enabled(line.level, line.target));
    const auto stopping = parse_strict(c.stopping_filter);
    ASSERT_TRUE(stopping.has_value()) << stopping.error().reason;
    EXPECT_FALSE(stopping->enabled(line.level, line.target));
  }
}

}  // namespace
}  // namespace agent_cli::logging
