// The condition language: a text checked by the parser and decided by the evaluator against a
// few node outputs and a workflow input. The evaluator reads any text without failing except for
// an and/or without two arguments or nesting past the bound, both of which the parser refuses
// too: so a text the parser accepts is always decided. The same holds for operands. Refusals
// are BINDING_PARSE_ERROR.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agent_dag/condition/evaluator.hpp"
#include "agent_dag/condition/parser.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using quelmo_fuzz::check;

Json parsed(std::string_view text) { return *agent_proto::json::parse(text); }

const std::map<std::string, Json>& outputs() {
  static const std::map<std::string, Json> values = {
      {"a", parsed(R"({"status":"ok","score":0.75,"items":[1,2,3],"tags":["x","y"],"nested":{"deep":[{"k":null}]}})")},
      {"b", parsed(R"([true,false,"3",3,3.0,{"":1}])")},
      {"n", Json(nullptr)},
      {"count", Json(3)},
  };
  return values;
}

const Json& workflow_input() {
  static const Json value = parsed(R"({"user":{"name":"Ada","roles":["admin"]},"limit":10,"flag":true})");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quelmo_fuzz::as_text(data, size);
  namespace condition = agent_dag::condition;
  const auto checked = condition::parse(text);
  const auto decided = condition::evaluate(text, outputs(), workflow_input());
  if (!checked) check(checked.error().code == FrameworkErrorCode::BindingParseError, "refusal is a parse error");
  if (!decided) check(decided.error().code == FrameworkErrorCode::BindingParseError, "refusal is a parse error");
  check(!checked || decided.has_value(), "a condition the parser accepts is decided",
        decided ? "" : decided.error().message);

  const condition::EvalContext context{outputs(), workflow_input()};
  const auto operand = condition::parse_operand(text);
  const auto value = condition::eval_value(text, context);
  check(!operand || value.has_value(), "an operand the parser accepts has a value", value ? "" : value.error().message);
  return 0;
}
