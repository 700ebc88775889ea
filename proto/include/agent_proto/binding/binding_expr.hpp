#pragma once

// Binding expressions: where one input field of a workflow node takes its value from (another
// node's output, the workflow input, a constant, the current fan-out element, loop state, an
// upstream node's failure record, or a combination of these). A `BindingExpr` is a tree of
// twenty kinds; graph derivation draws edges from `source_agents`, input assembly evaluates
// it. This header holds the model and its JSON form; the text grammar is `BindingExpr::parse`
// (parser.cpp), the renderings are in display.hpp. Evaluation is not done here.
//
// Ownership: every sub-expression belongs to exactly one parent; copying an expression copies
// the whole tree. No equality, ordering or hashing is defined on expressions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_proto/encoding/boxed.hpp"
#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

// Which part of a failed node's record an `on_failure` expression reads.
enum class FailureAccessor : std::uint8_t {
  Error,          // "error": the error recorded for the failed node
  PartialOutput,  // "partial_output": the partial output the node left
  AttemptCount,   // "attempt_count": how many attempts the node made
};

// Which part of a finished node's record an `on_complete` expression reads.
enum class CompletionAccessor : std::uint8_t {
  Status,        // "status": the node's final status text
  ResultOrNull,  // "result_or_null": the node's output, null if it has none
  ErrorOrNull,   // "error_or_null": the node's recorded error, null if it has none
};

// The accessors are written as their lower-case texts. Reading also takes the one-key object
// form, whose value may be null or an empty object ({"error":null}, {"error":{}}). The display
// and debug forms name them by their variant names (encoding::camel_case_name).
template <>
struct encoding::EnumTexts<FailureAccessor> {
  static constexpr std::array<std::string_view, 3> texts{"error", "partial_output", "attempt_count"};
  static constexpr std::array<std::string_view, 3> names{"Error", "PartialOutput", "AttemptCount"};
  static constexpr encoding::UnitValue unit_value = encoding::UnitValue::null_or_empty_object;
};
template <>
struct encoding::EnumTexts<CompletionAccessor> {
  static constexpr std::array<std::string_view, 3> texts{"status", "result_or_null", "error_or_null"};
  static constexpr std::array<std::string_view, 3> names{"Status", "ResultOrNull", "ErrorOrNull"};
  static constexpr encoding::UnitValue unit_value = encoding::UnitValue::null_or_empty_object;
};

struct BindingExpr;

// The twenty kinds of expression. A path is a list of texts: the keys (or list positions
// written as texts) walked inside a value.
namespace binding_expr {

using Path = std::vector<std::string>;

// The output of node `agent`, walked along `field_path` (empty: the whole output).
struct FieldRef {
  std::string agent;
  Path field_path;
};

// One top-level field of the workflow input; `field` is a single key, never split at dots.
struct Input {
  std::string field;
};

// A constant.
struct Literal {
  Json value;
};

// Marks the node as a fan-out over the list at `agent` + `field_path`; yields the current element.
struct Each {
  std::string agent;
  Path field_path;
};

// The position of the current fan-out element, from 0.
struct EachIndex {};

// The number of elements of the current fan-out.
struct EachCount {};

// The results of the fanned-out node `agent`, each walked along `field_path` (possibly empty),
// kept when the condition text `where_condition` holds (stored unparsed).
struct Collect {
  std::string agent;
  Path field_path;
  std::optional<std::string> where_condition;
};

// The number of results of the fanned-out node `agent`.
struct CollectCount {
  std::string agent;
};

// One object made of the objects that the sources yield.
struct Merge {
  std::vector<BindingExpr> sources;
};

// One list made of the lists that the sources yield.
struct Concat {
  std::vector<BindingExpr> sources;
};

// The first source that yields a value other than null.
struct Coalesce {
  std::vector<BindingExpr> sources;
};

// `primary`, or `fallback` when `primary` yields nothing or null.
struct Default {
  Boxed<BindingExpr> primary;
  Json fallback;
};

// `then_expr` when the condition text holds, else `else_expr`.
struct When {
  std::string condition;
  Boxed<BindingExpr> then_expr;
  Boxed<BindingExpr> else_expr;
};

// A part of the failure record of node `agent`.
struct OnFailure {
  std::string agent;
  FailureAccessor accessor = FailureAccessor::Error;
};

// The completion status, result or error of node `agent`.
struct OnComplete {
  std::string agent;
  CompletionAccessor accessor = CompletionAccessor::Status;
};

// Inside a loop: the previous iteration's output of the loop's tail node `agent`, walked along
// `field_path`; `default_value` (JSON key "default", null when none was given) in the first
// iteration. The field cannot carry its JSON name, a C++ keyword.
struct Loop {
  std::string agent;
  Path field_path;
  Json default_value;
};

// The iteration counter of the enclosing loop.
struct LoopIndex {};

// The latest output of the loop's head node.
struct LoopPrevious {};

// A race among `agents`, decided by the executor; `cancel_losers` says whether it stops the
// other listed nodes once one has won.
struct Race {
  std::vector<std::string> agents;
  bool cancel_losers = false;
};

// A reference to the streamed output of node `agent`, placed in the field by the executor.
struct Stream {
  std::string agent;
};

}  // namespace binding_expr

struct BindingExpr
    : std::variant<binding_expr::FieldRef, binding_expr::Input, binding_expr::Literal, binding_expr::Each,
                   binding_expr::EachIndex, binding_expr::EachCount, binding_expr::Collect,
                   binding_expr::CollectCount, binding_expr::Merge, binding_expr::Concat, binding_expr::Coalesce,
                   binding_expr::Default, binding_expr::When, binding_expr::OnFailure, binding_expr::OnComplete,
                   binding_expr::Loop, binding_expr::LoopIndex, binding_expr::LoopPrevious, binding_expr::Race,
                   binding_expr::Stream> {
  using FieldRef = binding_expr::FieldRef;
  using Input = binding_expr::Input;
  using Literal = binding_expr::Literal;
  using Each = binding_expr::Each;
  using EachIndex = binding_expr::EachIndex;
  using EachCount = binding_expr::EachCount;
  using Collect = binding_expr::Collect;
  using CollectCount = binding_expr::CollectCount;
  using Merge = binding_expr::Merge;
  using Concat = binding_expr::Concat;
  using Coalesce = binding_expr::Coalesce;
  using Default = binding_expr::Default;
  using When = binding_expr::When;
  using OnFailure = binding_expr::OnFailure;
  using OnComplete = binding_expr::OnComplete;
  using Loop = binding_expr::Loop;
  using LoopIndex = binding_expr::LoopIndex;
  using LoopPrevious = binding_expr::LoopPrevious;
  using Race = binding_expr::Race;
  using Stream = binding_expr::Stream;

  using variant::variant;

  // The expression that the binding text `text` denotes. The text is trimmed of White_Space
  // and tried against the forms of the grammar in a fixed order, the first match winning; a
  // text that matches no call form and holds a "." is a field reference. Returns a
  // BINDING_PARSE_ERROR `FrameworkError` ("Failed to parse binding expression '{}': {}") with
  // the first fault: a path without a dot in each()/loop(), an invalid literal, a bad or
  // missing accessor in on_failure()/on_complete(), a loop default nested deeper than the JSON
  // nesting limit, or an unrecognised text. Pure; keeps no state and may run anywhere.
  [[nodiscard]] static std::expected<BindingExpr, FrameworkError> parse(std::string_view text);

  // The names of the nodes the expression reads from, in the order of a depth-first walk:
  // duplicates stay, nothing is sorted. A race lists all of its agents; a default only its
  // primary's; a when its branches' (its condition text is not inspected). Cannot fail.
  std::vector<std::string> source_agents() const;

  // The variant name of the kind held ("FieldRef", "EachIndex", ...).
  std::string_view variant_name() const;

  const variant& as_variant() const { return *this; }
  variant& as_variant() { return *this; }
};

// Tagged by "type" with the lower-case tags below (or, in buffered content such as a binding,
// the variant's position 0 to 19). Members are read from an object (unknown ones skipped) or
// from the array form [tag, members in declaration order...]. Required members: all, except
// "where_condition" of collect (absent or null: no condition) and "cancel_losers" of race
// (false when absent). Written as an object with every member, leaving out "where_condition"
// when there is none; a loop's default is written as null when it has none.
template <>
struct encoding::Tagged<BindingExpr> {
  static constexpr std::string_view name = "BindingExpr";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 20> texts{
      "field_ref", "input", "literal", "each", "each_index", "each_count", "collect",
      "collect_count", "merge", "concat", "coalesce", "default", "when", "on_failure",
      "on_complete", "loop", "loop_index", "loop_previous", "race", "stream"};
};

template <>
struct encoding::Codec<BindingExpr> : encoding::TaggedCodec<BindingExpr> {};
extern template struct encoding::TaggedCodec<BindingExpr>;

}  // namespace agent_proto
