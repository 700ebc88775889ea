/*
 * Resolves a binding to an expression, copying a structured one or parsing its text.
 */
#include "agent_proto/binding/binding.hpp"

namespace agent_proto {

std::expected<BindingExpr, FrameworkError> Binding::resolve() const {
  if (const Expr* structured = expr()) return *structured;
  return BindingExpr::parse(*text());
}

}  // namespace agent_proto
