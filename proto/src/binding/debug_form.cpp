/*
 * Renders binding expressions and JSON values as nested debug text, with each kind shown by name
 * and its fields in braces. The local DebugWriter holds a reference to the output string and
 * appends to it as it recurses. Overloads of value() dispatch on the field's type: strings, flags,
 * accessor enums, optionals, vectors, nested expressions and JSON. expression() writes the kind's
 * name, then visits the variant so that the matching fields() overload can list that kind's
 * members. The two debug_form entry points each start a fresh string, run one writer over it and
 * return the result.
 */
#include "agent_proto/binding/debug_form.hpp"

#include <optional>
#include <type_traits>
#include <vector>

#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::binding {
namespace {

// Appends the debug form of one field value of each kind an expression holds.
class DebugWriter {
 public:
  // The writer only borrows the string, so the string must outlive it; every append goes straight
  // into the caller's buffer.
  explicit DebugWriter(std::string& out) : out_(out) {}

  void value(const std::string& text) { out_.append(json::quote_debug(text)); }
  void value(bool flag) { out_.append(flag ? "true" : "false"); }
  // Accessor enums print under their camel-case name, the same text that display() uses after the
  // dot.
  void value(FailureAccessor accessor) { out_.append(encoding::camel_case_name(accessor)); }
  void value(CompletionAccessor accessor) { out_.append(encoding::camel_case_name(accessor)); }
  void value(const BindingExpr& expr) { expression(expr); }
  void value(const Boxed<BindingExpr>& expr) { expression(*expr); }

  // Absent text prints as None and present text as Some(...), so an empty string and a missing one
  // stay distinguishable.
  void value(const std::optional<std::string>& text) {
    if (!text) {
      out_.append("None");
      return;
    }
    out_.append("Some(");
    value(*text);
    out_.push_back(')');
  }

  // Each element goes through the matching value() overload, which allows vectors of strings or of
  // expressions; an empty vector prints as [].
  template <class T>
  void value(const std::vector<T>& items) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.append(", ");
      value(items[i]);
    }
    out_.push_back(']');
  }

  // Each JSON node is tagged with its type; for example, [1,null] becomes Array [Number(1), Null]
  // and true becomes Bool(true).
  void value(const Json& json) {
    switch (json.type()) {
      case Json::value_t::null:
      // A discarded value prints the same as null.
      case Json::value_t::discarded:
        out_.append("Null");
        return;
      case Json::value_t::boolean:
        out_.append(json.get<bool>() ? "Bool(true)" : "Bool(false)");
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        out_.append("Number(").append(json::dump(json)).push_back(')');
        return;
      case Json::value_t::string:
        out_.append("String(").append(json::quote_debug(json.get_ref<const Json::string_t&>())).push_back(')');
        return;
      case Json::value_t::array:
      // Binary values share the array rendering.
      case Json::value_t::binary:
        array(json);
        return;
      case Json::value_t::object:
        object(json);
        return;
    }
  }

  // `Name` alone for a kind without fields, else `Name { field: value, ... }`.
  void expression(const BindingExpr& expr) {
    out_.append(expr.variant_name());
    // Kinds whose fields() overload is empty append nothing, so they print as the bare name, for
    // example EachIndex.
    std::visit([this]<class Kind>(const Kind& kind) { fields(kind); }, expr.as_variant());
  }

 private:
  void array(const Json& json) {
    out_.append("Array [");
    bool first = true;
    for (const auto& element : json) {
      if (!first) out_.append(", ");
      first = false;
      value(element);
    }
    out_.push_back(']');
  }

  void object(const Json& json) {
    out_.append("Object {");
    bool first = true;
    // Members are written in the order the object container stores them, and each key is quoted
    // the same way as any other string.
    for (const auto& [key, member] : json.get_ref<const Json::object_t&>()) {
      if (!first) out_.append(", ");
      first = false;
      value(key);
      out_.append(": ");
      value(member);
    }
    out_.push_back('}');
  }

  // Opens the braces before the first field and closes them after the last.
  template <class... Entries>
  void members(const Entries&... entries) {
    // The leading and trailing spaces give the form Input { field: ... }, with one space between
    // the name and each brace.
    out_.append(" { ");
    bool first = true;
    (member(first, entries.first, entries.second), ...);
    out_.append(" }");
  }

  template <class T>
  void member(bool& first, std::string_view name, const T& field) {
    if (!first) out_.append(", ");
    first = false;
    out_.append(name).append(": ");
    value(field);
  }

  template <class T>
  static std::pair<std::string_view, const T&> named(std::string_view name, const T& field) {
    return {name, field};
  }

  void fields(const BindingExpr::FieldRef& k) { members(named("agent", k.agent), named("field_path", k.field_path)); }
  void fields(const BindingExpr::Input& k) { members(named("field", k.field)); }
  void fields(const BindingExpr::Literal& k) { members(named("value", k.value)); }
  void fields(const BindingExpr::Each& k) { members(named("agent", k.agent), named("field_path", k.field_path)); }
  // EachIndex, EachCount, LoopIndex and LoopPrevious carry no fields, so only their name is
  // printed.
  void fields(const BindingExpr::EachIndex&) {}
  void fields(const BindingExpr::EachCount&) {}
  void fields(const BindingExpr::Collect& k) {
    members(named("agent", k.agent), named("field_path", k.field_path), named("where_condition", k.where_condition));
  }
  void fields(const BindingExpr::CollectCount& k) { members(named("agent", k.agent)); }
  void fields(const BindingExpr::Merge& k) { members(named("sources", k.sources)); }
  void fields(const BindingExpr::Concat& k) { members(named("sources", k.sources)); }
  void fields(const BindingExpr::Coalesce& k) { members(named("sources", k.sources)); }
  void fields(const BindingExpr::Default& k) { members(named("primary", k.primary), named("fallback", k.fallback)); }
  void fields(const BindingExpr::When& k) {
    members(named("condition", k.condition), named("then_expr", k.then_expr), named("else_expr", k.else_expr));
  }
  void fields(const BindingExpr::OnFailure& k) { members(named("agent", k.agent), named("accessor", k.accessor)); }
  void fields(const BindingExpr::OnComplete& k) { members(named("agent", k.agent), named("accessor", k.accessor)); }
  void fields(const BindingExpr::Loop& k) {
    // The member default_value is printed under the shorter label default.
    members(named("agent", k.agent), named("field_path", k.field_path), named("default", k.default_value));
  }
  void fields(const BindingExpr::LoopIndex&) {}
  void fields(const BindingExpr::LoopPrevious&) {}
  void fields(const BindingExpr::Race& k) { members(named("agents", k.agents), named("cancel_losers", k.cancel_losers)); }
  void fields(const BindingExpr::Stream& k) { members(named("agent", k.agent)); }

  std::string& out_;
};

}  // namespace

// The expression is printed through expression() so that its kind name appears. The JSON overload
// below goes through value() and prints the tagged JSON form.
std::string debug_form(const BindingExpr& expr) {
  std::string out;
  DebugWriter(out).expression(expr);
  return out;
}

std::string debug_form(const Json& value) {
  std::string out;
  DebugWriter(out).value(value);
  return out;
}

}  // namespace agent_proto::binding
