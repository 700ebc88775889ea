// Speed of the permission check of call arguments, which every tool call and worker dispatch
// pays: `check_arguments` on a 10 KiB argument object holding 50 strings (paths, URLs, bare
// hosts, variable references and plain text, all allowed, so every reference is tested), and the
// glob matcher on a pathological pattern (ten stars, no possible match, with and without a
// leading "**/") against a 4 KiB path, the worst an extension's declared entry can make one
// test cost.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_runtime/permissions/check_arguments.hpp"
#include "agent_sandbox/policy/glob_pattern.hpp"
#include "support/registration.hpp"

namespace permissions_bench {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_sandbox::policy::GlobOptions;
using agent_sandbox::policy::GlobPattern;

constexpr std::size_t kArgumentBytes = 10 * 1024;
constexpr int kStrings = 50;

// Ten groups of five strings, each padded so that the whole object writes to about 10 KiB.
Json ten_kib_arguments() {
  Json items = Json::array();
  const std::string pad(160, 'x');
  for (int i = 0; i < kStrings / 5; ++i) {
    const std::string n = std::to_string(i);
    items.push_back(Json{{"path", "/data/reports/" + n + "/" + pad + ".csv"}});
    items.push_back(Json{{"url", "https://api.example.com/v1/items/" + n + "?q=" + pad}});
    items.push_back(Json{{"host", "db" + n + ".internal.example.com:5432"}});
    items.push_back(Json{{"note", "$API_TOKEN"}});
    items.push_back(Json{{"text", "plain words " + n + " " + pad}});
  }
  Json arguments{{"items", items}, {"padding", ""}};
  const std::size_t size = arguments.dump().size();
  if (size < kArgumentBytes) arguments["padding"] = std::string(kArgumentBytes - size, 'p');
  return arguments;
}

void BM_CheckArguments10KiB50Strings(benchmark::State& state) {
  const Json arguments = ten_kib_arguments();
  const agent_proto::Permissions permissions{
      {"/srv/*", "/data/**/*.csv"}, {"api.example.com", "*.example.com"}, {"HOME", "API_TOKEN"}};
  for (auto _ : state) {
    auto checked = agent_runtime::permissions::check_arguments(arguments, permissions,
                                                               FrameworkErrorCode::ToolPermissionDenied, "tool.fetch");
    if (!checked) state.SkipWithError("the arguments were refused");
    benchmark::DoNotOptimize(checked);
  }
  state.counters["argument_bytes"] = static_cast<double>(arguments.dump().size());
}
QUELMO_BENCHMARK(BM_CheckArguments10KiB50Strings)->Unit(benchmark::kMicrosecond);

// state.range(0): 1 for the pattern with a leading "**/" read with the zero-component option.
void BM_PathologicalPattern4KiBPath(benchmark::State& state) {
  const bool double_star = state.range(0) == 1;
  const std::string pattern = std::string(double_star ? "**/" : "/") + "a*a*a*a*a*a*a*a*a*a*b";
  std::string path;
  while (path.size() < 4096) path += "/a";
  const auto compiled = GlobPattern::compile(pattern, GlobOptions{.double_star_matches_zero_components = double_star});
  if (!compiled) std::abort();
  for (auto _ : state) {
    const bool matched = compiled->matches(path);
    if (matched) state.SkipWithError("the pattern matched");
    benchmark::DoNotOptimize(matched);
  }
}
QUELMO_BENCHMARK(BM_PathologicalPattern4KiBPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace permissions_bench
