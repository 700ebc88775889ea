/*
 * Gives binding expressions two services, listing the agents an expression reads from and naming
 * its kind, and holds the field tables that the tagged codec instantiated at the end uses for each
 * kind's JSON form. Agent listing is a depth-first walk through two mutually recursive helpers,
 * one for a single expression and one for a list of sources. The kind name is a lookup by the
 * variant's index.
 */
#include "agent_proto/binding/binding_expr.hpp"

#include <type_traits>

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_proto {
namespace {

using encoding::field;
using encoding::struct_variant;

// Indexed by the variant's alternative index, so it must keep one entry per alternative, in the
// order of BindingExpr's alternatives; a kind added or moved here but not there gives wrong names.
constexpr std::array<std::string_view, 20> kVariantNames{
    "FieldRef", "Input",    "Literal",    "Each",      "EachIndex", "EachCount",    "Collect",
    "CollectCount", "Merge", "Concat",    "Coalesce",  "Default",   "When",         "OnFailure",
    "OnComplete",   "Loop",  "LoopIndex", "LoopPrevious", "Race",   "Stream"};

// Declared ahead because the list overload below and the visitor call each other for nested
// expressions.
void collect_agents(const BindingExpr& expr, std::vector<std::string>& out);

void collect_agents(const std::vector<BindingExpr>& sources, std::vector<std::string>& out) {
  for (const auto& source : sources) collect_agents(source, out);
}

// Depth-first: each kind adds its own agent, or the agents of its sub-expressions in order.
void collect_agents(const BindingExpr& expr, std::vector<std::string>& out) {
  // Duplicates are kept and nothing is sorted: for a Merge of a FieldRef on "a" and a Race of "b"
  // and "c", out becomes a, b, c. Kinds matching no branch, such as Input, Literal and the
  // field-less index and count kinds, add nothing.
  std::visit(
      [&out]<class Kind>(const Kind& kind) {
        // Tested first, so any kind with an `agent` member contributes just that name, and its
        // other members, such as a Loop's default value, are not walked.
        if constexpr (requires { kind.agent; }) {
          out.push_back(kind.agent);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::Race>) {
          // A Race names its agents directly; all are appended in list order.
          out.insert(out.end(), kind.agents.begin(), kind.agents.end());
        } else if constexpr (requires { kind.sources; }) {
          // Merge, Concat and Coalesce: each source in order, recursively.
          collect_agents(kind.sources, out);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::Default>) {
          // Only the primary is walked; the fallback contributes no agents.
          collect_agents(*kind.primary, out);
        } else if constexpr (std::is_same_v<Kind, BindingExpr::When>) {
          // The condition is not walked; both branches are, the then branch before the else
          // branch, whichever would be taken at run time.
          collect_agents(*kind.then_expr, out);
          collect_agents(*kind.else_expr, out);
        }
      },
      expr.as_variant());
}

}  // namespace

// A fresh list per call, empty for an expression that reads no agent.
std::vector<std::string> BindingExpr::source_agents() const {
  std::vector<std::string> out;
  collect_agents(*this, out);
  return out;
}

// Names the active alternative through kVariantNames, so it is correct only while that table
// matches the variant's order.
std::string_view BindingExpr::variant_name() const { return kVariantNames[index()]; }

// ---- JSON form: the members of each kind in declaration order.

template <>
struct encoding::Fields<BindingExpr::FieldRef> {
  static constexpr auto value = struct_variant("BindingExpr::FieldRef",
      field("agent", &BindingExpr::FieldRef::agent),
      field("field_path", &BindingExpr::FieldRef::field_path));
};

template <>
struct encoding::Fields<BindingExpr::Input> {
  static constexpr auto value = struct_variant("BindingExpr::Input", field("field", &BindingExpr::Input::field));
};

template <>
struct encoding::Fields<BindingExpr::Literal> {
  static constexpr auto value = struct_variant("BindingExpr::Literal", field("value", &BindingExpr::Literal::value));
};

template <>
struct encoding::Fields<BindingExpr::Each> {
  static constexpr auto value = struct_variant("BindingExpr::Each",
      field("agent", &BindingExpr::Each::agent),
      field("field_path", &BindingExpr::Each::field_path));
};

template <>
struct encoding::Fields<BindingExpr::EachIndex> {
  // No fields: this kind is carried by its tag alone.
  static constexpr auto value = struct_variant("BindingExpr::EachIndex");
};

template <>
struct encoding::Fields<BindingExpr::EachCount> {
  static constexpr auto value = struct_variant("BindingExpr::EachCount");
};

// "where_condition" is optional in the object form (absent or null: no condition) but takes
// its place, possibly null, in the array form.
template <>
struct encoding::Fields<BindingExpr::Collect> {
  static constexpr auto value = struct_variant("BindingExpr::Collect",
      field("agent", &BindingExpr::Collect::agent),
      field("field_path", &BindingExpr::Collect::field_path),
      field("where_condition", &BindingExpr::Collect::where_condition));
};

template <>
struct encoding::Fields<BindingExpr::CollectCount> {
  static constexpr auto value = struct_variant("BindingExpr::CollectCount",
      field("agent", &BindingExpr::CollectCount::agent));
};

template <>
struct encoding::Fields<BindingExpr::Merge> {
  static constexpr auto value = struct_variant("BindingExpr::Merge", field("sources", &BindingExpr::Merge::sources));
};

template <>
struct encoding::Fields<BindingExpr::Concat> {
  static constexpr auto value = struct_variant("BindingExpr::Concat", field("sources", &BindingExpr::Concat::sources));
};

template <>
struct encoding::Fields<BindingExpr::Coalesce> {
  static constexpr auto value = struct_variant("BindingExpr::Coalesce",
      field("sources", &BindingExpr::Coalesce::sources));
};

template <>
struct encoding::Fields<BindingExpr::Default> {
  static constexpr auto value = struct_variant("BindingExpr::Default",
      field("primary", &BindingExpr::Default::primary),
      field("fallback", &BindingExpr::Default::fallback));
};

template <>
struct encoding::Fields<BindingExpr::When> {
  static constexpr auto value = struct_variant("BindingExpr::When",
      field("condition", &BindingExpr::When::condition),
      field("then_expr", &BindingExpr::When::then_expr),
      field("else_expr", &BindingExpr::When::else_expr));
};

template <>
struct encoding::Fields<BindingExpr::OnFailure> {
  static constexpr auto value = struct_variant("BindingExpr::OnFailure",
      field("agent", &BindingExpr::OnFailure::agent),
      field("accessor", &BindingExpr::OnFailure::accessor));
};

template <>
struct encoding::Fields<BindingExpr::OnComplete> {
  static constexpr auto value = struct_variant("BindingExpr::OnComplete",
      field("agent", &BindingExpr::OnComplete::agent),
      field("accessor", &BindingExpr::OnComplete::accessor));
};

template <>
struct encoding::Fields<BindingExpr::Loop> {
  // The member default_value is written and read under the key "default".
  static constexpr auto value = struct_variant("BindingExpr::Loop",
      field("agent", &BindingExpr::Loop::agent),
      field("field_path", &BindingExpr::Loop::field_path),
      field("default", &BindingExpr::Loop::default_value));
};

template <>
struct encoding::Fields<BindingExpr::LoopIndex> {
  static constexpr auto value = struct_variant("BindingExpr::LoopIndex");
};

template <>
struct encoding::Fields<BindingExpr::LoopPrevious> {
  static constexpr auto value = struct_variant("BindingExpr::LoopPrevious");
};

template <>
struct encoding::Fields<BindingExpr::Race> {
  // cancel_losers is the one defaulted field here: when it is missing on reading, it takes its
  // default.
  static constexpr auto value = struct_variant("BindingExpr::Race",
      field("agents", &BindingExpr::Race::agents),
      field("cancel_losers", &BindingExpr::Race::cancel_losers).defaulted());
};

template <>
struct encoding::Fields<BindingExpr::Stream> {
  static constexpr auto value = struct_variant("BindingExpr::Stream", field("agent", &BindingExpr::Stream::agent));
};

// Instantiates the tagged codec here, where every kind's field table above is visible.
template struct encoding::TaggedCodec<BindingExpr>;

}  // namespace agent_proto
