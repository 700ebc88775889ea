#pragma once

// The debug form of a binding expression: a structural rendering that names each kind by its
// variant name and each field by its name, e.g.
//   Merge { sources: [FieldRef { agent: "a", field_path: ["x"] }, Literal { value: Number(1) }] }
// It stands in for the display form of the kinds that have no compact text (merge, concat,
// coalesce, default, when, race, stream) and so appears in graph edge labels and error
// details. It is a rendering only: nothing parses it back.

#include <string>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto::binding {

// The debug form of `expr`. Texts are quoted with json::quote_debug; lists as [a, b]; an absent
// condition as None, a present one as Some("..."); accessors by variant name; JSON values as
// Null, Bool(..), Number(..), String(".."), Array [..] or Object {"key": .., ..}. Cannot fail.
std::string debug_form(const BindingExpr& expr);

// The debug form of one JSON value, as it appears inside an expression's debug form.
std::string debug_form(const Json& value);

}  // namespace agent_proto::binding
