#pragma once

// How one input field of a workflow node is wired: either a binding text, kept exactly as
// received and parsed into an expression at each use, or a structured `BindingExpr`. Worker
// and team declarations, submitted graphs and run options hold maps from field name to
// `Binding`; later maps override earlier ones field by field. Nothing here caches a parsed
// text or evaluates a binding.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/encoding/untagged.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_proto {

struct Binding : std::variant<std::string, BindingExpr> {
  // The expression text exactly as received: neither trimmed nor parsed.
  using Text = std::string;
  // A structured expression.
  using Expr = BindingExpr;

  using variant::variant;

  // The binding's expression: a full copy of a structured one (cannot fail), or the result of
  // `BindingExpr::parse` on the text, its BINDING_PARSE_ERROR included. Nothing is cached:
  // every call parses again. Pure; may run anywhere.
  [[nodiscard]] std::expected<BindingExpr, FrameworkError> resolve() const;

  // The text, when the binding is a text; null otherwise. Views into the binding.
  const Text* text() const { return std::get_if<Text>(this); }
  // The expression, when the binding is structured; null otherwise. Views into the binding.
  const Expr* expr() const { return std::get_if<Expr>(this); }
};

// A JSON string is a text binding (the empty string included, carried verbatim); any other
// value is read as an expression. When neither reads, the whole failure is "data did not match
// any variant of untagged enum Binding", whatever the reason and depth. Written as the JSON
// string or as the expression's object.
template <>
struct encoding::Untagged<Binding> {
  static constexpr std::string_view name = "Binding";
};
template <>
struct encoding::Codec<Binding> : encoding::UntaggedCodec<Binding> {};

// Input field name to its binding: how declarations, submitted nodes and overrides wire a node's
// fields. Ordered by field name.
using BindingMap = std::map<std::string, Binding>;

}  // namespace agent_proto
