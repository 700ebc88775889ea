// "context.gather" through the runtime, end to end over its Unix socket: a client (a plain blocking
// stand-in on the frame codec) sends the request, one at a time, waiting for each answer; the
// server core runs on one io_context thread, with no context provider registered.
//
// BM_ContextGather20Of100: 100 skills are registered, each with a body of 1 KiB, and the
// request's keyword points to 20 of them: each call finds the 20, activates them (already active
// after the first call, so their bodies come from memory) and answers the 20 bodies joined in
// the system text (about 20 KiB). Counted: the time of one call (p50_us, p99_us beside the mean).
// The floor beside it, BM_BareRoundTrip: a request the method table refuses at once.

#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/timed_calls.hpp"

namespace context_gather_bench {
namespace {

using agent_proto::Json;
using agent_runtime::test_support::ServerBuilder;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

// 100 skills with bodies of 1 KiB; the descriptions of every fifth mention "parser".
std::shared_ptr<agent_skills::registry::SkillRegistry> hundred_skills() {
  auto skills = std::make_shared<agent_skills::registry::SkillRegistry>(100);
  for (int i = 0; i < 100; ++i) {
    agent_skills::parser::ParsedSkill skill;
    skill.frontmatter.name = "skill-" + std::to_string(i);
    const std::string topic = i % 5 == 0 ? "writing a parser for input " : "drawing chart ";
    skill.frontmatter.description = "Use when " + topic + std::to_string(i);
    skill.body = std::string(1024, static_cast<char>('a' + i % 26));
    skill.path = "/srv/skills/" + skill.frontmatter.name;
    skills->register_skill(std::move(skill), agent_skills::registry::SkillSource::user());
  }
  return skills;
}

SocketRuntime runtime_over(std::shared_ptr<agent_skills::registry::SkillRegistry> skills,
                           const ServerBuilder& builder) {
  return SocketRuntime(agent_runtime::server::RuntimeServer::with_registries(
      ServerBuilder::base_config(),
      std::make_shared<const agent_providers::registry::ProviderRegistry>(
          agent_providers::registry::ProviderRegistry::with_default_models()),
      std::move(skills), builder.blocking()));
}

void BM_BareRoundTrip(benchmark::State& state) {
  ServerBuilder builder;
  SocketRuntime runtime = runtime_over(hundred_skills(), builder);
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  quelmo_bench::time_calls(state, client, "no.such.method", Json::object(), false);
}

void BM_ContextGather20Of100(benchmark::State& state) {
  ServerBuilder builder;
  SocketRuntime runtime = runtime_over(hundred_skills(), builder);
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  const Json params{{"request", {{"messages", Json::array()}}}, {"task_keywords", Json::array({"parser"})}};
  const auto first = client.call("context.gather", params);
  if (!first || !first->result || first->result->at("skills").size() != 20) {
    return state.SkipWithError("the call did not activate 20 skills");
  }
  quelmo_bench::time_calls(state, client, "context.gather", params, true);
}

QUELMO_BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ContextGather20Of100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace context_gather_bench
