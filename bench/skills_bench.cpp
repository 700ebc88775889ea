// Speed of the skill library's hot paths. Splitting and decoding a typical "SKILL.md" (a front
// matter with metadata and sandbox needs, and a body of about 4 KiB) and validating the result,
// as every scan and every lazy body load does; choosing skills for a request of 200 words among
// 1000 registered skills, as auto-activation does for each completion; and activating a skill
// whose body is already loaded. Activation on the runtime server goes round 1000 skills with a
// token budget that holds ten, so that every activation evicts the least recently activated
// skill, deactivates it and drops its script tools; with one script per skill it also checks and
// enters the script (a hop to the blocking pool).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activation.hpp"
#include "agent_skills/loader/auto_activation.hpp"
#include "agent_skills/parser/parser.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "agent_skills/validate/validate.hpp"
#include "support/registration.hpp"

namespace skills_bench {
namespace {

using agent_skills::loader::AutoActivationContext;
using agent_skills::registry::SkillRegistry;
using agent_skills::registry::SkillSource;

std::string skill_md() {
  std::string text =
      "---\n"
      "name: pdf-tools\n"
      "description: Use when working with PDF documents, forms and scanned pages\n"
      "license: MIT\n"
      "metadata:\n  author: quelmo\n  version: \"1.4\"\n"
      "allowed-tools: Bash(python3:*) Read Write\n"
      "capabilities:\n  fs_read: [\"~/documents/**\"]\n  exec: [python3, pdftotext]\n"
      "requires_approval: false\n"
      "---\n";
  for (int i = 0; i < 64; ++i) text.append("Step: extract the text of each page, keep the layout of tables.\n");
  return text;
}

void BM_ParseAndValidate(benchmark::State& state) {
  const std::string text = skill_md();
  for (auto _ : state) {
    auto parts = agent_skills::parser::parse_frontmatter_and_body(text);
    agent_skills::parser::ParsedSkill skill;
    skill.frontmatter = std::move(parts->frontmatter);
    skill.body = std::move(parts->body);
    skill.path = "skills/pdf-tools";
    benchmark::DoNotOptimize(agent_skills::validate::validate_skill(skill));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
QUELMO_BENCHMARK(BM_ParseAndValidate);

// Registers `count` skills; with no log subscriber installed, their lines are dropped.
void fill(SkillRegistry& registry, int count) {
  for (int i = 0; i < count; ++i) {
    agent_skills::parser::ParsedSkill skill;
    skill.frontmatter.name = "skill-" + std::to_string(i);
    skill.frontmatter.description = "Use when handling records of kind " + std::to_string(i) + " in reports";
    skill.body = "Body.";
    static_cast<void>(registry.register_skill(std::move(skill), SkillSource::user()));
  }
}

void BM_FindRelevantSkills(benchmark::State& state) {
  SkillRegistry registry(20);
  fill(registry, 1000);
  std::string request;
  for (int i = 0; i < 200; ++i) request.append("word").append(std::to_string(i)).append(" ");
  const AutoActivationContext context = AutoActivationContext{}.with_keywords(request);
  for (auto _ : state) benchmark::DoNotOptimize(find_relevant_skills(registry, context));
}
QUELMO_BENCHMARK(BM_FindRelevantSkills)->Unit(benchmark::kMillisecond);

void BM_ActivateLoaded(benchmark::State& state) {
  SkillRegistry registry(20);
  fill(registry, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(registry.activate("skill-500"));
}
QUELMO_BENCHMARK(BM_ActivateLoaded);

// `range(0)` scripts per skill (0 or 1), each a file in a directory of its own.
void BM_ServerActivationWithEviction(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-skills-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path dir = pattern;
  auto registry = std::make_shared<SkillRegistry>(2000);
  for (int i = 0; i < 1000; ++i) {
    agent_skills::parser::ParsedSkill skill;
    skill.frontmatter.name = "skill-" + std::to_string(i);
    skill.frontmatter.description = "Use when handling records of kind " + std::to_string(i);
    skill.body = "Body.";
    if (state.range(0) > 0) {
      const std::filesystem::path script = dir / ("run-" + std::to_string(i) + ".sh");
      std::ofstream(script) << "#!/bin/sh\n";
      skill.scripts.push_back(script);
    }
    static_cast<void>(registry->register_skill(std::move(skill), SkillSource::user()));
  }
  agent_runtime::config::RuntimeConfig config;
  config.sandbox.backend = "unrestricted";
  config.skills.max_skill_tokens = 10;
  const auto server = std::make_shared<const agent_runtime::server::RuntimeServer>(
      agent_runtime::server::RuntimeServer::with_registries(
          std::move(config),
          std::make_shared<const agent_providers::registry::ProviderRegistry>(
              agent_providers::registry::ProviderRegistry::with_default_models()),
          registry, std::make_shared<agent_async::BlockingPool>(2)));
  boost::asio::io_context io;
  int next = 0;
  for (auto _ : state) {
    bool ok = false;
    boost::asio::co_spawn(io, agent_runtime::skills_state::activate_skill(server, "skill-" + std::to_string(next)),
                          [&](std::exception_ptr error, std::expected<std::string, agent_proto::FrameworkError> body) {
                            ok = !error && body.has_value();
                          });
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("activation failed");
    next = (next + 1) % 1000;
  }
  state.counters["active"] = static_cast<double>(server->skill_activations().list().size());
  state.counters["script_tools"] = static_cast<double>(server->script_tool_paths().size());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
QUELMO_BENCHMARK(BM_ServerActivationWithEviction)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace skills_bench
