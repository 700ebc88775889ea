#include "agent_dag/condition/evaluator.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "agent_dag/condition/decimal_number.hpp"
#include "agent_dag/condition/parse_error.hpp"
#include "agent_dag/condition/scanner.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/held_value.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_dag::condition {
namespace {

using agent_proto::Json;
using agent_proto::text::trim_white_space;

// Operand values are held, not copied: node outputs and the input are borrowed where they lie.
using agent_proto::json::HeldValue;

using ValueOutcome = std::expected<HeldValue, agent_proto::FrameworkError>;
using BoolOutcome = std::expected<bool, agent_proto::FrameworkError>;

std::unexpected<agent_proto::FrameworkError> nested_too_deep() {
  return std::unexpected(parse_error(message::too_deep()));
}

// A list index: an optional "+", then ASCII digits, within the unsigned 64-bit range.
std::optional<std::uint64_t> list_index(std::string_view segment) noexcept {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (!is_digit_run(segment)) return std::nullopt;
  std::uint64_t index = 0;
  for (const char c : segment) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (index > (UINT64_MAX - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return index;
}

const Json* step_into(const Json& value, std::string_view segment) {
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    const auto index = list_index(segment);
    if (!index || *index >= items.size()) return nullptr;
    return &items[static_cast<std::size_t>(*index)];
  }
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    const auto found = members.find(segment);
    return found == members.end() ? nullptr : &found->second;
  }
  return nullptr;
}

template <class Segment>
const Json* walk_segments(const Json& value, std::span<const Segment> segments) {
  const Json* current = &value;
  for (const Segment& segment : segments) {
    current = step_into(*current, segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Walks `value` along the segments of `dotted`, cut at every "." (empty segments included).
const Json* walk_dotted(const Json* value, std::string_view dotted) {
  while (value != nullptr) {
    const std::size_t dot = dotted.find('.');
    value = step_into(*value, dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return value;
}

// The length that len(...) reports: characters of a text (Unicode scalar values, counted as the
// bytes that do not continue a UTF-8 sequence), items of a list, members of an object, else 0.
std::uint64_t length_of(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_string()) {
    std::uint64_t count = 0;
    for (const char c : value->get_ref<const Json::string_t&>()) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
  }
  if (value->is_array() || value->is_object()) return value->size();
  return 0;
}

ValueOutcome value_of(std::string_view text, const EvalContext& context, std::size_t depth) {
  if (exceeds_nesting(depth)) return nested_too_deep();
  text = trim_white_space(text);
  if (text.empty()) return HeldValue{};
  if (const auto argument = call_form_argument(text, "len")) {
    auto inner = value_of(*argument, context, depth + 1);
    if (!inner) return inner;
    return HeldValue::owned(Json(length_of(inner->get())));
  }
  if (text.starts_with("$.")) return HeldValue::borrowed(walk_dotted(&context.input, text.substr(2)));
  if (text == "true") return HeldValue::owned(Json(true));
  if (text == "false") return HeldValue::owned(Json(false));
  if (text == "null") return HeldValue::owned(Json(nullptr));
  // A number literal is a finite floating-point value; inf, nan and numerals beyond the
  // floating-point range are read by the steps below instead.
  if (const auto number = decimal_number_value(text); number && std::isfinite(*number)) {
    return HeldValue::owned(Json(*number));
  }
  if (text.size() >= 2 && is_quote(text.front()) && text.back() == text.front()) {
    return HeldValue::owned(Json(std::string(text.substr(1, text.size() - 2))));
  }
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return HeldValue::borrowed(context.outputs.find(text));
  return HeldValue::borrowed(walk_dotted(context.outputs.find(text.substr(0, dot)), text.substr(dot + 1)));
}

// A text without characters, a list without items or an object without members. (The JSON
// type's own `empty()` calls every text non-empty.)
bool has_no_content(const Json& value) {
  if (value.is_string()) return value.get_ref<const Json::string_t&>().empty();
  return value.empty();
}

bool is_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      return !has_no_content(*value);
    default:
      return false;
  }
}

bool is_empty_value(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string() || value->is_array() || value->is_object()) return has_no_content(*value);
  return false;
}

// The value a numeric comparison reads: a number, or a text that is wholly a decimal number text
// (untrimmed; inf and nan count). Anything else has no value.
std::optional<double> numeric_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return decimal_number_value(value->get_ref<const Json::string_t&>());
  return std::nullopt;
}

bool compare_numbers(CompareOp op, const Json* left, const Json* right) {
  const auto l = numeric_value(left);
  const auto r = numeric_value(right);
  if (!l || !r) return false;
  switch (op) {
    case CompareOp::Gt:
      return *l > *r;
    case CompareOp::Lt:
      return *l < *r;
    case CompareOp::Ge:
      return *l >= *r;
    case CompareOp::Le:
      return *l <= *r;
    default:
      return false;
  }
}

// One item of a list on the right of `in`, a literal value and never an operand: JSON text when
// the piece is JSON, else the text between matching quotes, else the piece itself as a text.
Json list_item(std::string_view piece) {
  if (auto parsed = agent_proto::json::parse(piece)) return std::move(*parsed);
  if (piece.size() >= 2 && is_quote(piece.front()) && piece.back() == piece.front()) {
    return Json(std::string(piece.substr(1, piece.size() - 2)));
  }
  return Json(std::string(piece));
}

bool is_member(const Json* left, std::string_view right_text) {
  const std::string_view list = trim_white_space(right_text);
  if (left == nullptr || list.size() < 2 || !list.starts_with('[') || !list.ends_with(']')) return false;
  const std::string_view inside = list.substr(1, list.size() - 2);
  if (trim_white_space(inside).empty()) return false;
  for (const std::string_view piece : split_top_level_commas(inside)) {
    if (agent_proto::json::exact_equal(*left, list_item(trim_white_space(piece)))) return true;
  }
  return false;
}

BoolOutcome decide_comparison(const ComparisonSplit& split, const EvalContext& context, std::size_t depth) {
  const auto left = value_of(split.left, context, depth);
  if (!left) return std::unexpected(left.error());
  if (split.op == CompareOp::In) return is_member(left->get(), split.right);
  const auto right = value_of(split.right, context, depth);
  if (!right) return std::unexpected(right.error());
  switch (split.op) {
    case CompareOp::Eq:
      return loose_eq(left->get(), right->get());
    case CompareOp::Ne:
      return !loose_eq(left->get(), right->get());
    default:
      return compare_numbers(split.op, left->get(), right->get());
  }
}

BoolOutcome decide(std::string_view text, const EvalContext& context, std::size_t depth);

// and(...) when `all` is true, or(...) otherwise: the second argument is decided only when the
// first does not settle the result.
BoolOutcome decide_pair(std::string_view argument, bool all, const EvalContext& context, std::size_t depth) {
  const auto pieces = split_two_args(argument);
  if (!pieces) return std::unexpected(pieces.error());
  const auto first = decide(pieces->first, context, depth + 1);
  if (!first || *first != all) return first;
  return decide(pieces->second, context, depth + 1);
}

BoolOutcome decide(std::string_view text, const EvalContext& context, std::size_t depth) {
  if (exceeds_nesting(depth)) return nested_too_deep();
  text = trim_white_space(text);
  if (const auto argument = call_form_argument(text, "not")) {
    const auto inner = decide(*argument, context, depth + 1);
    if (!inner) return inner;
    return !*inner;
  }
  if (const auto argument = call_form_argument(text, "and")) return decide_pair(*argument, true, context, depth);
  if (const auto argument = call_form_argument(text, "or")) return decide_pair(*argument, false, context, depth);
  if (const auto argument = call_form_argument(text, "is_empty")) {
    const auto value = value_of(*argument, context, depth + 1);
    if (!value) return std::unexpected(value.error());
    return is_empty_value(value->get());
  }
  if (const auto split = split_comparison(text)) return decide_comparison(*split, context, depth);
  // "O exists" holds when O has a value other than null; the word must stand apart from the
  // operand (a.exists reads a member named exists).
  if (text.ends_with("exists")) {
    const std::string_view before = text.substr(0, text.size() - 6);
    if (before.empty() || agent_proto::text::trailing_white_space_length(before) > 0) {
      const auto value = value_of(before, context, depth);
      if (!value) return std::unexpected(value.error());
      return value->get() != nullptr && !value->get()->is_null();
    }
  }
  const auto value = value_of(text, context, depth);
  if (!value) return std::unexpected(value.error());
  return is_truthy(value->get());
}

}  // namespace

std::expected<bool, agent_proto::FrameworkError> evaluate(std::string_view text, NodeOutputs outputs,
                                                          const Json& input) {
  const EvalContext context{outputs, input};
  return decide(text, context, 0);
}

std::expected<bool, agent_proto::FrameworkError> eval_bool(std::string_view text, const EvalContext& context) {
  return decide(text, context, 0);
}

std::expected<std::optional<Json>, agent_proto::FrameworkError> eval_value(std::string_view text,
                                                                           const EvalContext& context) {
  const auto value = value_of(text, context, 0);
  if (!value) return std::unexpected(value.error());
  if (const Json* v = value->get()) return std::optional<Json>(*v);
  return std::optional<Json>();
}

const Json* resolve_path(const Json& value, std::span<const std::string_view> segments) {
  return walk_segments(value, segments);
}

const Json* resolve_path(const Json& value, std::span<const std::string> segments) {
  return walk_segments(value, segments);
}

bool loose_eq(const Json* a, const Json* b) {
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  if (a->is_number() && b->is_number()) return a->get<double>() == b->get<double>();
  if (a->type() != b->type()) return false;
  return agent_proto::json::exact_equal(*a, *b);
}

}  // namespace agent_dag::condition
