/*
 * Answers the skill requests. Loading goes through the activation record, listing and searching
 * read the skill registry, and installing and validating share one read-and-check step.
 * read_and_check runs the parse and the validation together on the server's blocking pool. It
 * hands back both the parsed skill and its validation result, so install registers the very object
 * it checked. Each failure comes back as an unexpected FrameworkError, and install registers only
 * after the parse succeeded and validation reported the skill valid.
 */
#include "server/skill_methods.hpp"

#include <algorithm>
#include <functional>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activation.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "agent_skills/validate/validate.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Named rather than anonymous: the handlers' coroutine frames hold these types.
namespace skill_checks {

namespace parser = agent_skills::parser;
namespace validate = agent_skills::validate;

// Every missing-path, parse and validation failure of install and validate is built here, so they
// all carry the SkillInvalidFormat code.
FrameworkError invalid_format(std::string message) {
  return FrameworkError(FrameworkErrorCode::SkillInvalidFormat, std::move(message));
}

// A skill directory read and checked.
struct CheckedSkill {
  // The parsed directory; install moves it into the registry, so it is empty afterwards.
  parser::ParsedSkill skill;
  // Its validation outcome; its errors and warnings are moved into the answer or into the error
  // details.
  validate::SkillValidationResult result;
};

// Reads the skill directory `path` and validates it, on the server's blocking pool: the read may
// wait on the file system. Error: "Failed to parse skill: {}".
agent_async::Task<std::expected<CheckedSkill, FrameworkError>> read_and_check(std::shared_ptr<const RuntimeServer> server,
                                                                             std::string path) {
  // Both are filled inside the blocking job and read only after it has been awaited; result stays
  // empty when the parse failed, so it is dereferenced only on the success path.
  std::optional<std::expected<parser::ParsedSkill, parser::SkillParseError>> parsed;
  std::optional<validate::SkillValidationResult> result;
  // Captures by reference, which works because this coroutine stays suspended on the run below
  // until the job ends, keeping path, parsed and result alive meanwhile.
  std::function<void()> read = [&] {
    parsed.emplace(parser::parse_skill_file(path));
    if (*parsed) result = validate::validate_skill(**parsed);
  };
  co_await server->blocking()->run(std::move(read));
  // Only a parse failure is an error of this step; an invalid skill still comes back as a value,
  // and each caller decides what invalid means.
  if (!*parsed) co_return std::unexpected(invalid_format("Failed to parse skill: " + parsed->error().text()));
  co_return CheckedSkill{std::move(**parsed), std::move(*result)};
}

}  // namespace skill_checks

agent_async::Task<MethodResult> skill_load(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                           const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const auto name = RequestParams(params).text("name");
  // A missing name is reported with the SkillNotFound code, not as a format error.
  if (!name) co_return std::unexpected(FrameworkError(FrameworkErrorCode::SkillNotFound, "Missing 'name' parameter"));
  // An owned copy, used for the activation and the metadata lookup, then moved into the answer.
  std::string requested(*name);
  auto content = co_await skills_state::activate_skill(server, requested);
  if (!content) co_return std::unexpected(std::move(content).error());
  // Read after the activation has finished, so this reflects the registry at that later moment,
  // not at activation.
  const auto metadata = server->skills()->get_metadata(requested);
  std::string path = metadata ? metadata->name : std::string();
  co_return Json{{"content", std::move(*content)}, {"name", std::move(requested)}, {"path", std::move(path)}};
}

agent_async::Task<MethodResult> skill_list(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                           const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  // Active names are fetched once; each registered skill is then checked by a linear find, so 20
  // skills with 3 active cost at most 60 comparisons.
  const std::vector<std::string> active = server->skill_activations().list();
  Json skills = Json::array();
  // Iterates the returned list by non-const reference so that each element's description and name
  // can be moved out rather than copied.
  for (auto& skill : server->skills()->list()) {
    const bool activated = std::find(active.begin(), active.end(), skill.name) != active.end();
    skills.push_back(
        Json{{"activated", activated}, {"description", std::move(skill.description)}, {"name", std::move(skill.name)}});
  }
  co_return Json{{"skills", std::move(skills)}};
}

agent_async::Task<MethodResult> skill_search(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                             const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  // An absent query becomes an empty view and is passed to the registry's search as is.
  const std::string_view query = RequestParams(params).text("query").value_or(std::string_view());
  Json matches = Json::array();
  for (auto& skill : server->skills()->search(query)) {
    matches.push_back(Json{{"activated", skill.activated},
                           {"description", std::move(skill.description)},
                           {"name", std::move(skill.name)}});
  }
  co_return Json{{"matches", std::move(matches)}};
}

agent_async::Task<MethodResult> skill_install(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                              const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const auto path = RequestParams(params).text("path");
  if (!path) co_return std::unexpected(skill_checks::invalid_format("skill.install missing 'path'"));
  // Copied into a std::string because read_and_check keeps the path by value in its own coroutine
  // frame.
  auto checked = co_await skill_checks::read_and_check(server, std::string(*path));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // A reference into checked, so the moves below empty the errors and warnings held there.
  agent_skills::validate::SkillValidationResult& result = checked->result;
  if (!result.valid) {
    // The message quotes the errors before they are moved into the details; doing these steps the
    // other way round would quote an emptied list.
    FrameworkError error = skill_checks::invalid_format("Skill validation failed: " + agent_skills::registry::quoted_list(result.errors));
    co_return std::unexpected(
        std::move(error).with_details(Json{{"errors", std::move(result.errors)}, {"warnings", std::move(result.warnings)}}));
  }
  // Copied before the next line moves the skill into the registry, after which frontmatter.name
  // can no longer be read.
  std::string name = checked->skill.frontmatter.name;
  server->skills()->register_skill(std::move(checked->skill), agent_skills::registry::SkillSource::user());
  co_return Json{{"name", std::move(name)}, {"warnings", std::move(result.warnings)}};
}

agent_async::Task<MethodResult> skill_validate(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                               const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const auto path = RequestParams(params).text("path");
  if (!path) co_return std::unexpected(skill_checks::invalid_format("skill.validate missing 'path'"));
  auto checked = co_await skill_checks::read_and_check(server, std::string(*path));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  agent_skills::validate::SkillValidationResult& result = checked->result;
  // Unlike install, an invalid skill is a successful answer here with valid false; only a missing
  // path or a parse failure is an error.
  co_return Json{{"errors", std::move(result.errors)}, {"valid", result.valid}, {"warnings", std::move(result.warnings)}};
}

}  // namespace agent_runtime::server::methods
