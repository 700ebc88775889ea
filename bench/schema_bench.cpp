// Speed of validating one node input against a 50-property schema: compiling the schema at
// every call (validate_value with the schema), with its compile outcome made once before
// (validate_value with a CompiledSchema), and evaluating an already compiled validator. Also the
// compile alone, and enforcing validation policies with the schema compiled by each call or
// before. Then the compile time of schemas whose patterns cost the most a schema may hold (the
// worst time a schema is accepted with) or more (the time a refusal takes), and of a schema of
// 1 MiB of JSON text (many bounded text properties), per JSON value it holds ("per_value").

#include <cstddef>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/schema_checks.hpp"
#include "agent_proto/schema/validator.hpp"
#include "support/registration.hpp"

namespace agent_proto {
namespace schema_bench {
namespace {

constexpr int kProperties = 50;

// Fifty properties cycling through five shapes: a bounded, patterned text; a bounded integer;
// an enum; a list of unique texts; a nested object with a required member. Half are required.
Json make_schema() {
  Json properties = Json::object();
  Json required = Json::array();
  for (int i = 0; i < kProperties; ++i) {
    const std::string name = "field_" + std::to_string(i);
    switch (i % 5) {
      case 0:
        properties[name] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}, {"pattern", "^[a-z_]+$"}};
        break;
      case 1:
        properties[name] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}};
        break;
      case 2:
        properties[name] = {{"enum", {"low", "medium", "high"}}};
        break;
      case 3:
        properties[name] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"uniqueItems", true}};
        break;
      default:
        properties[name] = {{"type", "object"},
                            {"properties", {{"id", {{"type", "integer"}}}, {"label", {{"type", "string"}}}}},
                            {"required", {"id"}}};
        break;
    }
    if (i % 2 == 0) required.push_back(name);
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
}

Json make_instance() {
  Json instance = Json::object();
  for (int i = 0; i < kProperties; ++i) {
    const std::string name = "field_" + std::to_string(i);
    switch (i % 5) {
      case 0:
        instance[name] = "some_text";
        break;
      case 1:
        instance[name] = i * 7;
        break;
      case 2:
        instance[name] = "medium";
        break;
      case 3:
        instance[name] = {"a", "b", "c"};
        break;
      default:
        instance[name] = {{"id", i}, {"label", "x"}};
        break;
    }
  }
  return instance;
}

void BM_CompileSchema(benchmark::State& state) {
  const Json schema = make_schema();
  for (auto _ : state) {
    auto validator = schema::Validator::compile(schema);
    benchmark::DoNotOptimize(validator);
  }
}
QUELMO_BENCHMARK(BM_CompileSchema);

void BM_ValidateValueCompiledEachTime(benchmark::State& state) {
  const Json schema = make_schema();
  const Json instance = make_instance();
  for (auto _ : state) {
    auto errors = schema::validate_value(instance, schema);
    benchmark::DoNotOptimize(errors);
  }
}
QUELMO_BENCHMARK(BM_ValidateValueCompiledEachTime);

void BM_ValidateValueCompiledBefore(benchmark::State& state) {
  const schema::CompiledSchema compiled = schema::Validator::compile(make_schema());
  const Json instance = make_instance();
  for (auto _ : state) {
    auto errors = schema::validate_value(instance, compiled);
    benchmark::DoNotOptimize(errors);
  }
}
QUELMO_BENCHMARK(BM_ValidateValueCompiledBefore);

void BM_ValidatorValidate(benchmark::State& state) {
  const auto validator = schema::Validator::compile(make_schema());
  const Json instance = make_instance();
  for (auto _ : state) {
    auto errors = validator->validate(instance);
    benchmark::DoNotOptimize(errors);
  }
}
QUELMO_BENCHMARK(BM_ValidatorValidate);

void BM_EnforcePoliciesCompiledEachTime(benchmark::State& state) {
  const Json schema = make_schema();
  const Json instance = make_instance();
  const ValidationPolicyMap policies = {{"field_0", {ValidationPolicy::coerce, "worker"}},
                                        {"field_1", {ValidationPolicy::coerce, "worker"}}};
  for (auto _ : state) {
    Json value = instance;
    value["field_1"] = "42";
    auto outcome = schema::enforce_validation_policies(value, schema, policies);
    benchmark::DoNotOptimize(outcome);
  }
}
QUELMO_BENCHMARK(BM_EnforcePoliciesCompiledEachTime);

void BM_EnforcePoliciesCompiledBefore(benchmark::State& state) {
  const Json schema = make_schema();
  const Json instance = make_instance();
  const ValidationPolicyMap policies = {{"field_0", {ValidationPolicy::coerce, "worker"}},
                                        {"field_1", {ValidationPolicy::coerce, "worker"}}};
  const schema::CompiledSchema compiled = schema::Validator::compile(schema);
  for (auto _ : state) {
    Json value = instance;
    value["field_1"] = "42";
    auto outcome = schema::enforce_validation_policies(value, schema, policies, compiled);
    benchmark::DoNotOptimize(outcome);
  }
}
QUELMO_BENCHMARK(BM_EnforcePoliciesCompiledBefore);

// The number of JSON values `value` holds, itself included.
std::size_t value_count(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const Json& member : value) count += value_count(member);
  }
  return count;
}

void BM_CompileLargeSchema(benchmark::State& state) {
  const Json property = Json{{"type", "string"}, {"maxLength", 256}, {"description", std::string(64, 'd')}};
  const std::size_t per_property = property.dump().size() + 12;
  Json properties = Json::object();
  for (std::size_t i = 0; i * per_property < (std::size_t{1} << 20); ++i) properties["p" + std::to_string(i)] = property;
  const Json schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  for (auto _ : state) {
    auto validator = schema::Validator::compile(schema);
    benchmark::DoNotOptimize(validator);
  }
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(value_count(schema)),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
QUELMO_BENCHMARK(BM_CompileLargeSchema)->Unit(benchmark::kMillisecond);

// Compiles the schema `text` over and over; `accepted` says whether it is expected to compile.
// Counted repetitions of large classes cost the most compile time for their length.
void BM_CompilePatterns(benchmark::State& state, std::string_view text, bool accepted) {
  const Json schema = *json::parse(text);
  for (auto _ : state) {
    auto validator = schema::Validator::compile(schema);
    if (validator.has_value() != accepted) {
      state.SkipWithError(validator ? "the schema compiled" : validator.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(validator);
  }
}
// One pattern that costs nearly the whole budget of a schema.
QUELMO_BENCHMARK_CAPTURE(BM_CompilePatterns, OnePatternAtTheBudget, R"({"properties":{"a":{"pattern":"\\p{L}{54}"}}})", true)
    ->Unit(benchmark::kMillisecond);
// Three patterns that together cost nearly the whole budget.
QUELMO_BENCHMARK_CAPTURE(BM_CompilePatterns, PatternsFillingTheBudget,
                  R"({"properties":{"a":{"pattern":"\\p{L}{0,20}"},"b":{"pattern":"\\p{L}{0,21}"},)"
                  R"("c":{"pattern":"\\p{Greek}{0,200}"}}})",
                  true)
    ->Unit(benchmark::kMillisecond);
// Ten patterns that each cost more than one pattern may: refused at the first.
QUELMO_BENCHMARK_CAPTURE(BM_CompilePatterns, TenPatternsOverThePatternBudget,
                  R"({"properties":{"a":{"pattern":"\\p{L}{100}"},"b":{"pattern":"\\p{L}{99}"},)"
                  R"("c":{"pattern":"\\p{L}{98}"},"d":{"pattern":"\\p{L}{97}"},"e":{"pattern":"\\p{L}{96}"},)"
                  R"("f":{"pattern":"\\p{L}{95}"},"g":{"pattern":"\\p{L}{94}"},"h":{"pattern":"\\p{L}{93}"},)"
                  R"("i":{"pattern":"\\p{L}{92}"},"j":{"pattern":"\\p{L}{91}"}}})",
                  false)
    ->Unit(benchmark::kMillisecond);
// Two patterns that each cost nearly the whole budget: refused at the second, after compiling
// both, the longest a refusal takes.
QUELMO_BENCHMARK_CAPTURE(BM_CompilePatterns, TwoPatternsOverTheSchemaBudget,
                  R"({"properties":{"a":{"pattern":"\\p{L}{54}"},"b":{"pattern":"\\p{L}{53}"}}})", false)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace schema_bench
}  // namespace agent_proto
