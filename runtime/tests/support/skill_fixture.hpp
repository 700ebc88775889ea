#pragma once

// Skills for tests of activation and script tools: skill directories written into a temporary
// directory (a SKILL.md with an optional capabilities mapping and a body, and script files), a
// skill registry that has scanned them, and a runtime server over that registry on a Unix socket
// with a client already registered. The server's configuration is the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/temp_dir.hpp"

namespace agent_runtime::test_support {

// One skill directory to write.
struct SkillFiles {
  std::string name;
  std::string body;
  // The YAML of the front matter's "capabilities" mapping, each line indented by two spaces
  // ("  exec: [sh]\n"); none leaves the key out.
  std::optional<std::string> capabilities;
  // File name to content of each file in "scripts", made executable.
  std::map<std::string, std::string> scripts;
  // Written as "requires_approval: true" when set.
  bool requires_approval = false;
};

// Writes `skill` as `parent`/{name}/SKILL.md with its scripts, and returns the skill directory.
inline std::filesystem::path write_skill(const std::filesystem::path& parent, const SkillFiles& skill) {
  const std::filesystem::path dir = parent / skill.name;
  std::filesystem::create_directories(dir);
  std::string text = "---\nname: " + skill.name + "\ndescription: Use when testing " + skill.name + "\n";
  if (skill.capabilities) text += "capabilities:\n" + *skill.capabilities;
  if (skill.requires_approval) text += "requires_approval: true\n";
  text += "---\n" + skill.body;
  agent_sessions::test_support::write_file(dir / "SKILL.md", text);
  if (!skill.scripts.empty()) std::filesystem::create_directories(dir / "scripts");
  for (const auto& [file, content] : skill.scripts) {
    const std::filesystem::path path = dir / "scripts" / file;
    agent_sessions::test_support::write_file(path, content);
    ::chmod(path.c_str(), 0755);
  }
  return dir;
}

// A runtime on a socket over a skill registry that scanned the skill directories of its own
// temporary directory, with a client registered as "client". Skills are written with `add`
// before `start`.
class SkillRuntime {
 public:
  explicit SkillRuntime(std::size_t max_activated = 20) : max_activated_(max_activated) {}

  const std::filesystem::path& skills_dir() const { return dir_.path(); }
  std::filesystem::path add(const SkillFiles& skill) { return write_skill(dir_.path(), skill); }

  // Scans the skills written so far and starts the runtime over `config`.
  void start(config::RuntimeConfig config = ServerBuilder::base_config()) {
    registry_ = std::make_shared<agent_skills::registry::SkillRegistry>(max_activated_);
    auto scanned = registry_->scan_directory(dir_.path(), agent_skills::registry::SkillSource::user());
    ASSERT_TRUE(scanned.has_value());
    runtime_.emplace(
        server::RuntimeServer::with_registries(std::move(config),
                                               std::make_shared<const agent_providers::registry::ProviderRegistry>(
                                                   agent_providers::registry::ProviderRegistry::with_default_models()),
                                               registry_, builder_.blocking()));
    client_.emplace(runtime_->socket_path());
    ASSERT_TRUE(client_->register_client("client"));
  }

  // The Response to `method` with `params`; a Response with INTERNAL_ERROR "no answer" when the
  // stream ends first.
  agent_proto::ResponseMsg call(std::string_view method,
                                const agent_proto::Json& params = agent_proto::Json::object()) {
    auto response = client_->call(method, params);
    if (response) return std::move(*response);
    agent_proto::ResponseMsg none;
    none.error = agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "no answer");
    return none;
  }

  // The compact text of a Response's result, or "error {text}" for its error.
  static std::string text_of(const agent_proto::ResponseMsg& response) {
    if (response.error) return "error " + response.error->text();
    return agent_proto::json::dump(response.result.value_or(agent_proto::Json()));
  }

  const server::RuntimeServer& server() const { return runtime_->server(); }
  const std::shared_ptr<const server::RuntimeServer>& shared_server() const { return runtime_->shared_server(); }
  agent_skills::registry::SkillRegistry& registry() const { return *registry_; }
  SocketRuntime& runtime() { return *runtime_; }

 private:
  std::size_t max_activated_;
  agent_sessions::test_support::TempDir dir_;
  ServerBuilder builder_;
  std::shared_ptr<agent_skills::registry::SkillRegistry> registry_;
  std::optional<SocketRuntime> runtime_;
  std::optional<StandInExtension> client_;
};

}  // namespace agent_runtime::test_support
