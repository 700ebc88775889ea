/*
 * Renders a binding expression as the compact text form used by the binding grammar, for example
 * agent.field, input("x") or on_failure("a").error. display() visits the expression's variant and
 * picks a branch at compile time for each kind. Three local helpers build the pieces: joined
 * dotted paths and name("argument") calls. Kinds with no compact form fall back to debug_form, so
 * every kind yields some text.
 */
#include "agent_proto/binding/display.hpp"

#include <type_traits>

#include "agent_proto/binding/debug_form.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::binding {
namespace {

// An empty path appends nothing, and segments are joined with a single dot and no escaping.
void append_path(std::string& out, const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(path[i]);
  }
}

// `{agent}.{path}`, the path's segments joined by ".".
std::string dotted(const std::string& agent, const std::vector<std::string>& path) {
  std::string out = agent;
  out.push_back('.');
  append_path(out, path);
  return out;
}

// `{name}("{argument}")`.
std::string quoted_call(std::string_view name, std::string_view argument) {
  // The argument is placed between double quotes as given; quotes inside it are not escaped.
  std::string out(name);
  out.append("(\"").append(argument).append("\")");
  return out;
}

}  // namespace

std::string display(const BindingExpr& expr) {
  // The if constexpr chain is resolved per variant alternative, so each kind compiles only its own
  // branch and needs no runtime type check.
  return std::visit(
      [&expr]<class Kind>(const Kind& kind) -> std::string {
        using E = BindingExpr;
        if constexpr (std::is_same_v<Kind, E::FieldRef>) {
          return dotted(kind.agent, kind.field_path);
        } else if constexpr (std::is_same_v<Kind, E::Input>) {
          return quoted_call("input", kind.field);
        } else if constexpr (std::is_same_v<Kind, E::Literal>) {
          return "literal(" + json::dump(kind.value) + ")";
        } else if constexpr (std::is_same_v<Kind, E::Each>) {
          return quoted_call("each", dotted(kind.agent, kind.field_path));
        } else if constexpr (std::is_same_v<Kind, E::EachIndex>) {
          return "each_index()";
        } else if constexpr (std::is_same_v<Kind, E::EachCount>) {
          return "each_count()";
        } else if constexpr (std::is_same_v<Kind, E::Collect>) {
          // The condition is never rendered.
          return quoted_call("collect", kind.field_path.empty() ? kind.agent : dotted(kind.agent, kind.field_path));
        } else if constexpr (std::is_same_v<Kind, E::CollectCount>) {
          return quoted_call("collect_count", kind.agent);
        } else if constexpr (std::is_same_v<Kind, E::OnFailure> || std::is_same_v<Kind, E::OnComplete>) {
          // For agent w with an accessor, this yields on_failure("w") followed by a dot and the
          // accessor's camel-case name.
          std::string out = quoted_call(std::is_same_v<Kind, E::OnFailure> ? "on_failure" : "on_complete", kind.agent);
          out.push_back('.');
          out.append(encoding::camel_case_name(kind.accessor));
          return out;
        } else if constexpr (std::is_same_v<Kind, E::Loop>) {
          // The default is never rendered.
          return quoted_call("loop", dotted(kind.agent, kind.field_path));
        } else if constexpr (std::is_same_v<Kind, E::LoopIndex>) {
          return "loop_index()";
        } else if constexpr (std::is_same_v<Kind, E::LoopPrevious>) {
          return "loop_previous()";
        } else {
          // merge, concat, coalesce, default, when, race and stream have no compact text.
          return debug_form(expr);
        }
      },
      expr.as_variant());
}

}  // namespace agent_proto::binding
