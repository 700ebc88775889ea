// The binding text grammar: BindingExpr::parse.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/binding/lexer.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_proto {
namespace {

using binding::call_argument;
using binding::split_first_comma;
using binding::split_optional_path;
using binding::split_required_path;
using binding::strip_quotes;
using binding::trim;

using Result = std::expected<BindingExpr, FrameworkError>;

// Every refusal reason of the grammar is worded here.
namespace reason {

// Used by each() and loop() when their source has no dot, for example each("a").
constexpr std::string_view kNeedsDot = "expected 'agent.field' format with at least one dot";
constexpr std::string_view kUnrecognized =
    "unrecognized binding expression. Expected 'agent.field', input(\"field\"), literal(value), "
    "each(\"agent.field\"), collect(\"agent\"), etc.";

std::string invalid_literal(const json::ReadError& error) { return "invalid literal: " + error.text(); }

std::string invalid_loop_default(const json::ReadError& error) { return "invalid loop default: " + error.text(); }

std::string missing_parenthesis(std::string_view name) {
  return std::string(name) + "() missing closing parenthesis";
}

std::string expected_accessor(std::string_view name) { return "expected '.accessor' after " + std::string(name) + "()"; }

std::string unknown_accessor(FailureAccessor, std::string_view text) {
  return "unknown failure accessor: '" + std::string(text) + "'. Expected error, partial_output, or attempt_count";
}

std::string unknown_accessor(CompletionAccessor, std::string_view text) {
  return "unknown completion accessor: '" + std::string(text) +
         "'. Expected status, result_or_null, or error_or_null";
}

}  // namespace reason

// Callers pass either the whole trimmed text or only the unquoted source as the expression, so the
// reported expression differs by step.
std::unexpected<FrameworkError> refuse(std::string_view expression, std::string_view why) {
  return std::unexpected(FrameworkError::binding_parse(expression, why));
}

// A step answers nothing when the text is not its form, so that the next step is tried.
using Step = std::optional<Result> (*)(std::string_view);

// The argument is not checked: input() gives an empty field name, and input(x) and input("x") give
// the same result.
std::optional<Result> input_step(std::string_view t) {
  const auto argument = call_argument(t, "input");
  if (!argument) return std::nullopt;
  return BindingExpr::Input{std::string(strip_quotes(*argument))};
}

std::optional<Result> literal_step(std::string_view t) {
  const auto argument = call_argument(t, "literal");
  if (!argument) return std::nullopt;
  // The argument is parsed as JSON without removing quotes, so literal("a") yields the JSON string
  // a, while literal(a) is refused as an invalid literal.
  auto value = json::parse(*argument);
  if (!value) return refuse(t, reason::invalid_literal(value.error()));
  return BindingExpr::Literal{std::move(*value)};
}

std::optional<Result> each_step(std::string_view t) {
  const auto argument = call_argument(t, "each");
  if (!argument) return std::nullopt;
  const std::string_view source = strip_quotes(*argument);
  // For each("a.b.c") this gives agent a and path {b, c}.
  auto path = split_required_path(source);
  if (!path) return refuse(source, reason::kNeedsDot);
  return BindingExpr::Each{std::move(path->agent), std::move(path->field_path)};
}

std::optional<Result> each_position_step(std::string_view t) {
  // Only the exact text matches. each_index( ) matches no step and ends as unrecognized, since it
  // has no dot.
  if (t == "each_index()") return BindingExpr::EachIndex{};
  if (t == "each_count()") return BindingExpr::EachCount{};
  return std::nullopt;
}

std::optional<Result> collect_count_step(std::string_view t) {
  const auto argument = call_argument(t, "collect_count");
  if (!argument) return std::nullopt;
  return BindingExpr::CollectCount{std::string(strip_quotes(*argument))};
}

// Unlike each and loop, no dot is required, so collect("a") selects the whole agent with an empty
// field path.
std::optional<Result> collect_step(std::string_view t) {
  const auto argument = call_argument(t, "collect");
  if (!argument) return std::nullopt;
  const auto [source, option] = split_first_comma(*argument);
  auto path = split_optional_path(strip_quotes(source));
  BindingExpr::Collect collect{std::move(path.agent), std::move(path.field_path), std::nullopt};
  // A second argument other than where=... is dropped.
  if (option) {
    constexpr std::string_view kWhere = "where=";
    const std::string_view given = trim(*option);
    // Only the first comma splits, so a comma inside the condition stays in it; for example,
    // where="x, y" gives the condition x, y.
    if (given.starts_with(kWhere)) collect.where_condition = std::string(strip_quotes(given.substr(kWhere.size())));
  }
  return collect;
}

std::optional<Result> loop_position_step(std::string_view t) {
  if (t == "loop_index()") return BindingExpr::LoopIndex{};
  if (t == "loop_previous()") return BindingExpr::LoopPrevious{};
  return std::nullopt;
}

std::optional<Result> loop_step(std::string_view t) {
  const auto argument = call_argument(t, "loop");
  if (!argument) return std::nullopt;
  const auto [source, option] = split_first_comma(*argument);
  const std::string_view stripped = strip_quotes(source);
  auto path = split_required_path(stripped);
  if (!path) return refuse(stripped, reason::kNeedsDot);
  // A null Json stands for no default when the option is absent, is not default=, or does not
  // parse.
  BindingExpr::Loop loop{std::move(path->agent), std::move(path->field_path), Json()};
  constexpr std::string_view kDefault = "default=";
  if (option) {
    const std::string_view given = trim(*option);
    if (given.starts_with(kDefault)) {
      // A default that is not valid JSON is dropped (the loop has none); one nested deeper than
      // the JSON nesting limit is refused, so that depth never passes silently.
      auto value = json::parse(trim(given.substr(kDefault.size())));
      if (value) {
        loop.default_value = std::move(*value);
      } else if (value.error().message() == json::syntax::kRecursionLimitExceeded) {
        return refuse(t, reason::invalid_loop_default(value.error()));
      }
    }
  }
  return loop;
}

// `name(agent).accessor`: the argument ends at the first ")" in the text, which must be
// followed by "." and the accessor's exact lower-case text.
template <class Accessor, class Make>
Result accessor_form(std::string_view t, std::string_view name, Make make) {
  const std::size_t close = t.find(')');
  if (close == std::string_view::npos) return refuse(t, reason::missing_parenthesis(name));
  // Callers have already checked that t starts with name(, so the agent lies between that
  // parenthesis and the first ).
  const std::size_t open = name.size();
  const std::string_view agent = strip_quotes(t.substr(open + 1, close - open - 1));
  // This refuses text that ends at the ) as well as text where something other than a dot follows
  // it; for example, on_failure(w) is refused.
  if (close + 1 >= t.size() || t[close + 1] != '.') return refuse(t, reason::expected_accessor(name));
  const std::string_view text = t.substr(close + 2);
  // The accessor text is the whole remainder after the dot; for on_failure("w").error it is error.
  const auto accessor = encoding::enum_from_text<Accessor>(text);
  if (!accessor) return refuse(t, reason::unknown_accessor(Accessor{}, text));
  return make(std::string(agent), *accessor);
}

std::optional<Result> on_failure_step(std::string_view t) {
  // Once this prefix matches, the step always answers with a value or a refusal, so a malformed
  // form never falls through to field_ref_step.
  if (!t.starts_with("on_failure(")) return std::nullopt;
  return accessor_form<FailureAccessor>(t, "on_failure", [](std::string agent, FailureAccessor accessor) {
    return BindingExpr(BindingExpr::OnFailure{std::move(agent), accessor});
  });
}

std::optional<Result> on_complete_step(std::string_view t) {
  if (!t.starts_with("on_complete(")) return std::nullopt;
  return accessor_form<CompletionAccessor>(t, "on_complete", [](std::string agent, CompletionAccessor accessor) {
    return BindingExpr(BindingExpr::OnComplete{std::move(agent), accessor});
  });
}

std::optional<Result> stream_step(std::string_view t) {
  const auto argument = call_argument(t, "stream");
  if (!argument) return std::nullopt;
  return BindingExpr::Stream{std::string(strip_quotes(*argument))};
}

// Any text that reaches this step and contains a dot is accepted, with no check on the segments;
// for example, a.b gives agent a and path {b}.
std::optional<Result> field_ref_step(std::string_view t) {
  auto path = split_required_path(t);
  if (!path) return std::nullopt;
  return BindingExpr::FieldRef{std::move(path->agent), std::move(path->field_path)};
}

// The order is part of the grammar: the first step that recognises its form decides.
constexpr std::array<Step, 12> kSteps{
    input_step,         literal_step, each_step,       each_position_step, collect_count_step, collect_step,
    loop_position_step, loop_step,    on_failure_step, on_complete_step,   stream_step,        field_ref_step,
};

}  // namespace

// Each step sees the trimmed text. For example, input(a.b) is taken by input_step before
// field_ref_step, which is last, could read it as a dotted reference. Text with no dot that
// matches no step, such as foo, is refused as unrecognized.
std::expected<BindingExpr, FrameworkError> BindingExpr::parse(std::string_view text) {
  const std::string_view t = trim(text);
  for (const Step step : kSteps) {
    if (auto result = step(t)) return std::move(*result);
  }
  return refuse(t, reason::kUnrecognized);
}

}  // namespace agent_proto
