// "skill.search", "skill.install", "skill.validate", "context.gather" and the two context
// notifications over the runtime's socket, on skill directories written for each test and, for
// the context methods, an extension that declares a context provider or an interceptor.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/json/text_writer.hpp"
#include "agent_skills/loader/auto_activation.hpp"
#include "agent_skills/parser/parser.hpp"
#include "support/skill_fixture.hpp"

namespace agent_runtime::server::skill_context_methods_test {
namespace {

namespace fs = std::filesystem;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::ServerBuilder;
using test_support::SkillFiles;
using test_support::SkillRuntime;

constexpr std::string_view kEmptyBody = "SKILL.md body is empty, consider adding instructions";

// The names of the skills of a "skill.list" or "skill.search" answer under `member`, with their
// "activated" flags, sorted by name (the registry keeps no order).
std::vector<std::string> names_in(const ResponseMsg& response, std::string_view member) {
  std::vector<std::string> names;
  if (!response.result) {
    ADD_FAILURE() << SkillRuntime::text_of(response);
    return names;
  }
  for (const Json& skill : response.result->at(std::string(member))) {
    // Folding the flag into the string lets one vector comparison check both name and state; for
    // example, an activated "alpha" reads "alpha active" and an inactive one reads "alpha".
    names.push_back(skill.at("name").get<std::string>() + (skill.at("activated").get<bool>() ? " active" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Checks an error answer's code, its exact message and that it is not retryable. The ASSERT
// returns only from this helper, so the calling test goes on after an answer that holds no error.
void expect_error(const ResponseMsg& response, FrameworkErrorCode code, const std::string& message) {
  ASSERT_TRUE(response.error.has_value()) << SkillRuntime::text_of(response);
  EXPECT_EQ(response.error->code, code);
  EXPECT_EQ(response.error->message, message);
  EXPECT_FALSE(response.error->retryable);
}

// Runs with one skill, "alpha", in the scanned directory. A separate temporary directory holds the
// skills that the tests install or validate, so the runtime's own scan never sees them.
class SkillInstallTest : public testing::Test {
 protected:
  SkillInstallTest() {
    skills_.add({"alpha", "Alpha body.", std::nullopt, {}});
    // Skills must be added before the runtime starts so that its scan registers them.
    skills_.start();
  }

  // Writes a skill directory `dir_name` outside the scanned directory, with `frontmatter` (YAML
  // lines) and `body`.
  fs::path write(std::string_view dir_name, std::string_view frontmatter, std::string_view body) {
    const fs::path dir = elsewhere_.path() / dir_name;
    fs::create_directories(dir);
    // `frontmatter` must end with its own newline because the closing "---" follows it directly;
    // an empty `frontmatter` gives "---\n---\n".
    agent_sessions::test_support::write_file(dir / "SKILL.md", "---\n" + std::string(frontmatter) + "---\n" + std::string(body));
    return dir;
  }

  agent_sessions::test_support::TempDir elsewhere_;
  SkillRuntime skills_;
};

TEST_F(SkillInstallTest, SearchWithAndWithoutQuery) {
  // Before any load, "alpha" is listed without the " active" suffix.
  EXPECT_EQ(names_in(skills_.call("skill.search"), "matches"), (std::vector<std::string>{"alpha"}));
  // Loading alpha first makes every case below answer it as activated.
  ASSERT_FALSE(skills_.call("skill.load", Json{{"name", "alpha"}}).error);
  struct Case {
    std::string_view name;
    Json params;
    std::vector<std::string> matches;
  };
  // A query that is not text is treated as no query. Matching ignores case ("ALPHA") and also
  // looks in the description ("testing" is only there).
  const std::vector<Case> cases = {
      {"NoQuery", Json::object(), {"alpha active"}},
      {"QueryNotText", Json{{"query", 5}}, {"alpha active"}},
      {"UpperCase", Json{{"query", "ALPHA"}}, {"alpha active"}},
      {"Description", Json{{"query", "testing"}}, {"alpha active"}},
      {"NoMatch", Json{{"query", "zzz"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_in(skills_.call("skill.search", c.params), "matches"), c.matches);
  }
  // A prefix ("alp") matches too. The full answer text fixes the member order (sorted keys) and
  // the description written for alpha.
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.search", Json{{"query", "alp"}})),
            R"({"matches":[{"activated":true,"description":"Use when testing alpha","name":"alpha"}]})");
}

TEST_F(SkillInstallTest, InstallWithWarningsIsListedAndLoads) {
  const fs::path dir = write("fresh", "name: fresh\ndescription: Use when testing installs\n", "");
  // An empty body does not stop the install: the answer holds the skill's name and the warning.
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.install", Json{{"path", dir.string()}})),
            R"({"name":"fresh","warnings":[")" + std::string(kEmptyBody) + R"("]})");
  // The installed skill is registered but not activated, so it is listed without " active".
  EXPECT_EQ(names_in(skills_.call("skill.list"), "skills"), (std::vector<std::string>{"alpha", "fresh"}));
  // The answered path is the directory's name, not the full path that the install was given.
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.load", Json{{"name", "fresh"}})),
            R"({"content":"","name":"fresh","path":"fresh"})");
}

TEST_F(SkillInstallTest, ValidateAnswersTheFindingsAndRegistersNothing) {
  // A body and a "Use when" description give a valid skill with no warnings.
  const fs::path valid = write("fresh", "name: fresh\ndescription: Use when testing installs\n", "Steps.");
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.validate", Json{{"path", valid.string()}})),
            R"({"errors":[],"valid":true,"warnings":[]})");
  // The directory "other" holds a skill named "fresh", which is an error. The description without
  // a "Use when" phrase and the empty body each add a warning, in that order.
  const fs::path invalid = write("other", "name: fresh\ndescription: Summaries\n", "");
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.validate", Json{{"path", invalid.string()}})),
            R"({"errors":["Directory name 'other' must match skill name 'fresh'"],"valid":false,"warnings":[)"
            R"x("Description should explain when to use this skill (e.g., 'Use when working with PDF documents')",")x" +
                std::string(kEmptyBody) + R"("]})");
  // Only alpha is counted: validation registered neither skill, not even the valid one.
  EXPECT_EQ(skills_.registry().skill_count(), 1U);
}

// Every refusal answers its error and leaves the registry as it was.
TEST_F(SkillInstallTest, RefusalsLeaveTheRegistryUnchanged) {
  // A name with a double quote and a backslash: both are escaped in the error list.
  const fs::path weird = write("weird", "name: 'a\"b\\c'\ndescription: Use when testing\n", "Body.");
  // This path is never created, so both methods fail to find SKILL.md there.
  const fs::path missing = elsewhere_.path() / "missing";
  const fs::path no_front = write("plain", "", "");
  // Overwrites the SKILL.md that `write` made, so the file no longer starts with "---".
  agent_sessions::test_support::write_file(no_front / "SKILL.md", "no front matter");
  struct Case {
    std::string_view name;
    std::string_view method;
    Json params;
    std::string message;
    std::optional<Json> details;
  };
  // Parse failures and validation failures all share SkillInvalidFormat. Only the validation
  // failure carries details, holding both its errors and its (empty) warnings; a path that is not
  // text counts as missing.
  const std::vector<Case> cases = {
      {"InstallNoPath", "skill.install", Json::object(), "skill.install missing 'path'", std::nullopt},
      {"InstallPathNotText", "skill.install", Json{{"path", 1}}, "skill.install missing 'path'", std::nullopt},
      {"ValidateNoPath", "skill.validate", Json::object(), "skill.validate missing 'path'", std::nullopt},
      {"InstallMissingDirectory", "skill.install", Json{{"path", missing.string()}},
       "Failed to parse skill: SKILL.md not found in directory: " + missing.string(), std::nullopt},
      {"ValidateMissingDirectory", "skill.validate", Json{{"path", missing.string()}},
       "Failed to parse skill: SKILL.md not found in directory: " + missing.string(), std::nullopt},
      {"InstallNoFrontMatter", "skill.install", Json{{"path", no_front.string()}},
       "Failed to parse skill: Invalid SKILL.md format: SKILL.md must start with YAML frontmatter delimited by '---'",
       std::nullopt},
      {"InstallInvalid", "skill.install", Json{{"path", weird.string()}},
       R"(Skill validation failed: ["Name must contain only lowercase letters, numbers, and hyphens. Must not start )"
       R"(or end with a hyphen.", "Directory name 'weird' must match skill name 'a\"b\\c'"])",
       Json{{"errors",
             {"Name must contain only lowercase letters, numbers, and hyphens. Must not start or end with a hyphen.",
              "Directory name 'weird' must match skill name 'a\"b\\c'"}},
            {"warnings", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseMsg response = skills_.call(c.method, c.params);
    expect_error(response, FrameworkErrorCode::SkillInvalidFormat, c.message);
    // This guard is needed because expect_error's ASSERT does not end the loop when no error comes
    // back.
    if (response.error) {
      EXPECT_EQ(response.error->details, c.details);
    }
    // After each refusal, the list must still hold only alpha, inactive.
    EXPECT_EQ(names_in(skills_.call("skill.list"), "skills"), (std::vector<std::string>{"alpha"}));
  }
}

// The context provider's answer to every "context_provider.invoke".
Json provider_answer() {
  // The gather result is built on this answer: activated skill names are appended after "memo",
  // and skill bodies are placed before its "system" text.
  return Json{{"system", "From the provider."}, {"skills", {"memo"}}, {"messages", {Json{{"role", "user"}}}}};
}

class ContextGatherTest : public testing::Test {
 protected:
  // Writes skills whose descriptions hold "parser", "cli" and neither, and starts the runtime
  // over `config` with an extension providing context.
  void start(config::RuntimeConfig config) {
    skills_.add({"json-parser", "Parser body.", std::nullopt, {}});
    skills_.add({"cli-tool", "Cli body.", std::nullopt, {}});
    skills_.add({"unrelated", "Other body.", std::nullopt, {}});
    skills_.start(std::move(config));
    // The provider is made after the runtime starts because it connects to the runtime's socket;
    // the optional lets this happen after construction.
    provider_.emplace(skills_.runtime().socket_path(), "provider", Json{{"context_providers", {Json{{"name", "mem"}}}}},
                      [](const agent_proto::RequestMsg&) { return ScriptedReply::result(provider_answer()); });
  }

  // The registry's relevance order for `keywords`, as the handler reads it.
  std::vector<std::string> relevant(std::vector<std::string> keywords) {
    agent_skills::loader::AutoActivationContext context;
    context.keywords = std::move(keywords);
    // The tests take the expected order from the same function the handler uses, rather than
    // assuming one.
    return agent_skills::loader::find_relevant_skills(skills_.registry(), context);
  }

  static std::string body_of(const std::string& name) {
    // Maps each name to the body that start() wrote for it.
    return name == "json-parser" ? "Parser body." : name == "cli-tool" ? "Cli body." : "Other body.";
  }

  SkillRuntime skills_;
  std::optional<ScriptedStandIn> provider_;
};

TEST_F(ContextGatherTest, TextKeywordsAsGivenActivateSkillsWhoseBodiesComeFirst) {
  start(ServerBuilder::base_config());
  const std::vector<std::string> order = relevant({"parser", "cli"});
  // Only "json-parser" and "cli-tool" match these keywords; "unrelated" matches neither.
  ASSERT_EQ(order.size(), 2U);
  const Json request{{"task", "t"}};
  const ResponseMsg response =
      skills_.call("context.gather", Json{{"request", request}, {"task_keywords", {"parser", 5, "cli"}}});
  ASSERT_TRUE(response.result) << SkillRuntime::text_of(response);
  // Activated names follow the provider's "memo". "system" joins the bodies in relevance order
  // with blank lines and puts the provider's text last.
  EXPECT_EQ(*response.result,
            (Json{{"messages", {Json{{"role", "user"}}}},
                  {"skills", {"memo", order[0], order[1]}},
                  {"system", body_of(order[0]) + "\n\n" + body_of(order[1]) + "\n\nFrom the provider."}}));
  // Each activation is recorded in the same relevance order.
  EXPECT_EQ(skills_.server().skill_activations().list(), order);
  // The provider was asked with the request as given.
  const auto asked = provider_->requests();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].method, "context_provider.invoke");
  // Each provider is called once, by its declared name.
  EXPECT_EQ(asked[0].params, (Json{{"name", "mem"}, {"request", request}}));
}

TEST_F(ContextGatherTest, AutoActivationOffAnswersTheProvidersContextUnchanged) {
  config::RuntimeConfig config = ServerBuilder::base_config();
  // With auto-activation off, the keywords are ignored.
  config.skills.auto_activate = false;
  start(std::move(config));
  const ResponseMsg response = skills_.call("context.gather", Json{{"task_keywords", {"parser", "cli"}}});
  EXPECT_EQ(SkillRuntime::text_of(response),
            R"({"messages":[{"role":"user"}],"skills":["memo"],"system":"From the provider."})");
  EXPECT_TRUE(skills_.server().skill_activations().list().empty());
  // The absent request goes to the provider as null.
  ASSERT_EQ(provider_->requests().size(), 1U);
  // The request member is absent here, so it is sent as null.
  EXPECT_EQ(provider_->requests()[0].params, (Json{{"name", "mem"}, {"request", nullptr}}));
}

// Three relevant skills, at most two tried: the first fails to activate (its SKILL.md is gone
// and its body was never loaded), so only the second's body goes in and the third is not tried.
TEST_F(ContextGatherTest, AtMostMaxActivatedTriedAndAFailedActivationSkipped) {
  config::RuntimeConfig config = ServerBuilder::base_config();
  // With max_activated at 2, only the first two relevant skills are attempted.
  config.skills.max_activated = 2;
  start(std::move(config));
  // Every description holds "testing", so all three skills are relevant.
  const std::vector<std::string> order = relevant({"testing"});
  ASSERT_EQ(order.size(), 3U);
  const fs::path failing = skills_.skills_dir() / order[0];
  auto parsed = agent_skills::parser::parse_skill_file(failing);
  ASSERT_TRUE(parsed.has_value());
  // Re-registering with an empty body and then deleting SKILL.md forces activation to read the
  // missing file, so the activation fails.
  parsed->body.clear();
  skills_.registry().register_skill(std::move(*parsed), agent_skills::registry::SkillSource::user());
  fs::remove(failing / "SKILL.md");

  const ResponseMsg response = skills_.call("context.gather", Json{{"task_keywords", {"testing"}}});
  ASSERT_TRUE(response.result) << SkillRuntime::text_of(response);
  // Only the second skill's body appears, because the failed first one adds nothing and the third
  // is never tried.
  EXPECT_EQ(response.result->at("system"), body_of(order[1]) + "\n\nFrom the provider.");
  EXPECT_EQ(response.result->at("skills"), (Json{"memo", order[1]}));
  EXPECT_EQ(skills_.server().skill_activations().list(), (std::vector<std::string>{order[1]}));
}

TEST(ContextNotifyTest, AnswerNullWithOrWithoutInterceptors) {
  SkillRuntime skills;
  skills.start();
  // With no interceptor present, both notifications answer null.
  for (const std::string_view method : {"context.notify_mutation", "context.notify_compaction"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(SkillRuntime::text_of(skills.call(method, Json{{"payload", {1}}})), "null");
  }
  // An interceptor per hook: each gets its own notification with the payload, and what it answers
  // is dropped.
  ScriptedStandIn interceptor(
      skills.runtime().socket_path(), "hooks",
      Json{{"interceptors",
            {Json{{"hook", "on_context_mutation"}, {"mode", "modify"}}, Json{{"hook", "on_compaction"}}}}},
      [](const agent_proto::RequestMsg&) {
        // This answer asks for a modification, but the notification's answer stays null.
        return ScriptedReply::result(Json{{"modified", true}, {"payload", "changed"}});
      });
  EXPECT_EQ(SkillRuntime::text_of(skills.call("context.notify_mutation", Json{{"payload", {{"k", 1}}}})), "null");
  EXPECT_EQ(SkillRuntime::text_of(skills.call("context.notify_compaction", Json::object())), "null");
  const auto asked = interceptor.requests();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].params.at("hook"), "on_context_mutation");
  // The mutation payload is passed through unchanged.
  EXPECT_EQ(asked[0].params.at("payload"), (Json{{"k", 1}}));
  EXPECT_EQ(asked[1].params.at("hook"), "on_compaction");
  // The compaction notification had no payload, so the interceptor receives null.
  EXPECT_EQ(asked[1].params.at("payload"), nullptr);
}

TEST(ContextNotifyTest, AFailingInterceptorAnswersItsError) {
  SkillRuntime skills;
  skills.start();
  ScriptedStandIn interceptor(skills.runtime().socket_path(), "hooks",
                              Json{{"interceptors", {Json{{"hook", "on_compaction"}}}}},
                              [](const agent_proto::RequestMsg&) {
                                // The interceptor's error reaches the caller: "INTERNAL_ERROR"
                                // becomes InternalError, the message is kept and the error is not
                                // retryable.
                                return ScriptedReply::error(Json{{"code", "INTERNAL_ERROR"}, {"message", "no room"}});
                              });
  expect_error(skills.call("context.notify_compaction", Json::object()), FrameworkErrorCode::InternalError, "no room");
}

}  // namespace
}  // namespace agent_runtime::server::skill_context_methods_test
