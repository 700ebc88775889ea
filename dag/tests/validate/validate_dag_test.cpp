/*
 * Tests validate_dag by building small graphs and comparing the whole report: node and edge
 * counts, the ordered error and warning lists, and the valid flag, which must be true exactly when
 * there are no errors. Helpers build the expected entries, nodes with parsed input and output
 * schemas, and edge_graph, a two-node graph with one edge a -> b carrying given field flows. Each
 * test gathers named Case values and runs them through expect_report. The cases cover node-level
 * checks, field-flow checks between schemas and fan-out checks on arrays. PrintTo makes gtest
 * print entries readably when a comparison fails.
 */
#include "agent_dag/validate/validate_dag.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_proto {

// Readable entries in failure messages.
void PrintTo(const ValidationReportEntry& entry, std::ostream* out) {
  *out << "{" << entry.source.value_or("-") << " -> " << entry.target.value_or("-") << " field "
       << entry.field.value_or("-") << ": " << entry.message << "}";
}

}  // namespace agent_proto

namespace agent_dag::validate {
namespace {

using agent_proto::ValidationReport;
using agent_proto::ValidationReportEntry;
using graph::DagEdgeInfo;
using graph::DagGraph;
using graph::FieldFlow;
using test_support::read_json;
using test_support::text_bindings;

using Entries = std::vector<ValidationReportEntry>;

// Builds an expected entry for an edge check: the message, then the edge source and target
// (defaulting to a and b, as edge_graph builds them), then the target field.
ValidationReportEntry on_edge(std::string message, std::string field, std::string source = "a",
                              std::string target = "b") {
  return ValidationReportEntry(std::move(message)).with_edge(std::move(source), std::move(target)).with_field(std::move(field));
}

// An entry with neither an edge nor a field, as isolated-node warnings produce.
ValidationReportEntry plain(std::string message) { return ValidationReportEntry(std::move(message)); }

// An entry with a field but no edge, as the required-input and binding warnings produce.
ValidationReportEntry on_field(std::string message, std::string field) {
  return ValidationReportEntry(std::move(message)).with_field(std::move(field));
}

// Starts from plain_node and replaces both schemas and the bindings. The schemas are given as JSON
// text and parsed by read_json.
graph::DagNodeInfo schema_node(std::string name, std::string_view input_schema, std::string_view output_schema,
                               graph::BindingMap bindings = {}) {
  graph::DagNodeInfo node = test_support::plain_node(std::move(name));
  node.input_schema = read_json(input_schema);
  node.output_schema = read_json(output_schema);
  node.bindings = std::move(bindings);
  return node;
}

// Every flow names "a" as its source and a placeholder binding expression. path leads into a's
// output schema, and target_field names a field of b's input.
FieldFlow flow(std::string target_field, std::vector<std::string> path) {
  return FieldFlow{std::move(target_field), "a", std::move(path), "expr"};
}

// Nodes a and b, b bound by `bindings`, and one edge a -> b carrying `flows`.
DagGraph edge_graph(std::string_view a_output, std::string_view b_input, graph::BindingMap bindings,
                    std::vector<FieldFlow> flows, bool fan_out = false) {
  // a's input and b's output are "{}", so only a's output schema and b's input schema affect the
  // checks.
  DagGraph graph;
  // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; a failed
  // insert is reported and the graph is still returned.
  EXPECT_TRUE(graph.add_node(schema_node("a", "{}", a_output)));
  EXPECT_TRUE(graph.add_node(schema_node("b", b_input, "{}", std::move(bindings))));
  DagEdgeInfo edge;
  edge.fields = std::move(flows);
  edge.is_fan_out = fan_out;
  EXPECT_TRUE(graph.add_edge("a", "b", std::move(edge)));
  return graph;
}

// kStringT has an optional string field t. kRequiredT makes t required, so that optional sources
// feeding it draw warnings.
constexpr std::string_view kStringT = R"({"type":"object","properties":{"t":{"type":"string"}}})";
constexpr std::string_view kRequiredT = R"({"type":"object","properties":{"t":{"type":"string"}},"required":["t"]})";

// errors and warnings are compared as ordered lists, so the order of entries is part of every
// expectation.
struct Case {
  std::string_view name;
  DagGraph graph;
  Entries errors;
  Entries warnings;
};

void expect_report(const Case& c) {
  SCOPED_TRACE(c.name);
  const ValidationReport report = validate_dag(c.graph);
  // The counts must equal the graph's own, even when there are errors.
  EXPECT_EQ(report.nodes, c.graph.node_count());
  EXPECT_EQ(report.edges, c.graph.edge_count());
  EXPECT_EQ(report.errors, c.errors);
  EXPECT_EQ(report.warnings, c.warnings);
  EXPECT_EQ(report.valid, c.errors.empty());
}

TEST(ValidateDagTest, NodeLevelPasses) {
  std::vector<Case> cases;
  cases.push_back({"EmptyGraph", DagGraph(), {}, {}});
  // A lone node draws no warning, while two nodes that are each unconnected draw one warning per
  // node.
  cases.push_back({"OneNodeAlone", test_support::graph_of({"a"}, {}), {}, {}});
  cases.push_back({"TwoUnconnectedNodes", test_support::graph_of({"a", "b"}, {}), {},
                   {plain("Node 'a' has no connections, it will execute independently"),
                    plain("Node 'b' has no connections, it will execute independently")}});
  {
    DagGraph graph;
    // A root node with required "q" and no binding draws no warning, unlike b in the next case,
    // which has an incoming edge.
    EXPECT_TRUE(graph.add_node(schema_node("root", R"({"required":["q"]})", "{}")));
    cases.push_back({"RootNeedsNoBindingForRequired", std::move(graph), {}, {}});
  }
  // Of ["t","q",3], t is fed by the edge flow, so only q warns. The non-string 3 produces no
  // entry.
  cases.push_back({"RequiredFieldNothingFeeds", edge_graph("{}", R"({"required":["t","q",3]})", {}, {flow("t", {})}),
                   {},
                   {on_field("Required field 'q' on worker 'b' has no binding and no incoming edge, must be provided "
                             "via workflow input",
                             "q")}});
  // A binding for q is enough to satisfy the required field.
  cases.push_back({"RequiredFieldBound",
                   edge_graph("{}", R"({"required":["q"]})", text_bindings({{"q", "input(\"q\")"}}), {flow("t", {})}),
                   {}, {}});
  // A required member that is not an array, or an empty array, yields nothing.
  cases.push_back({"RequiredNotAnArray", edge_graph("{}", R"({"required":"q"})", {}, {flow("t", {})}), {}, {}});
  cases.push_back({"RequiredEmpty", edge_graph("{}", R"({"required":[]})", {}, {flow("t", {})}), {}, {}});
  {
    DagGraph graph;
    // x reads "ghost", which is never added, so it warns. y reads a2, which is in the graph, so it
    // does not. The edge a2 -> a keeps both nodes free of the isolated-node warning.
    EXPECT_TRUE(graph.add_node(schema_node("a", "{}", "{}", text_bindings({{"x", "ghost.out"}, {"y", "a2.x"}}))));
    EXPECT_TRUE(graph.add_node(schema_node("a2", "{}", "{}")));
    EXPECT_TRUE(graph.add_edge("a2", "a", DagEdgeInfo{}));
    cases.push_back({"BindingNamesNodeOutsideGraph", std::move(graph), {},
                     {on_field("Binding for field 'x' on worker 'a' reads node 'ghost', which is not in the graph", "x")}});
  }
  for (const auto& c : cases) expect_report(c);
}

TEST(ValidateDagTest, FieldFlowChecks) {
  constexpr std::string_view kNested =
      R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"string"}}}}})";
  std::vector<Case> cases;
  // An object source without properties, or a source with no type at all, accepts any path. A
  // string source has no fields, so path x is an error.
  cases.push_back({"OpenObjectSourceAcceptsAnyPath", edge_graph(R"({"type":"object"})", kStringT, {}, {flow("t", {"x"})}),
                   {}, {}});
  cases.push_back({"SourceWithoutTypeAcceptsAnyPath", edge_graph("{}", kStringT, {}, {flow("t", {"x"})}), {}, {}});
  cases.push_back({"StringSourceHasNoFields", edge_graph(R"({"type":"string"})", kStringT, {}, {flow("t", {"x"})}),
                   {on_edge("Field 'x' not found in a's output schema", "t")}, {}});
  cases.push_back({"NestedPathResolves", edge_graph(kNested, kStringT, {}, {flow("t", {"a", "b"})}), {}, {}});
  // A missing nested path is reported in dotted form, "a.c".
  cases.push_back({"NestedPathMissing", edge_graph(kNested, kStringT, {}, {flow("t", {"a", "c"})}),
                   {on_edge("Field 'a.c' not found in a's output schema", "t")}, {}});
  // When the target field is missing, the entry carries the target field u.
  cases.push_back({"TargetFieldMissing", edge_graph(kNested, kStringT, {}, {flow("u", {"a", "b"})}),
                   {on_edge("Field 'u' not found in b's input schema", "u")}, {}});
  // number into integer is an error. The message is prefixed "Type mismatch: " before the
  // checker's own text.
  cases.push_back({"TypeMismatch", edge_graph(R"({"properties":{"n":{"type":"number"}}})",
                                              R"({"properties":{"t":{"type":"integer"}}})", {}, {flow("t", {"n"})}),
                   {on_edge("Type mismatch: Numeric narrowing: not every number is an integer", "t")}, {}});
  // An optional source field feeding a required target is only a warning. x is not in a's required
  // list.
  cases.push_back({"OptionalFeedsRequired", edge_graph(R"({"properties":{"x":{"type":"string"}}})", kRequiredT, {},
                                                       {flow("t", {"x"})}),
                   {}, {on_edge("Source field 'a.x' is optional but target field 't' is required", "t")}});
  // A type mismatch does not suppress the optional-into-required warning; both are reported.
  cases.push_back({"OptionalWarningAfterMismatch",
                   edge_graph(R"({"properties":{"x":{"type":"number"}}})", kRequiredT, {}, {flow("t", {"x"})}),
                   {on_edge("Type mismatch: Type mismatch: source is 'number', target expects 'string'", "t")},
                   {on_edge("Source field 'a.x' is optional but target field 't' is required", "t")}});
  cases.push_back({"RequiredSourceFieldNoWarning",
                   edge_graph(R"({"properties":{"x":{"type":"string"}},"required":["x"]})", kRequiredT, {},
                              {flow("t", {"x"})}),
                   {}, {}});
  // A missing source field ends the checks for that flow, so no type mismatch or optional warning
  // follows.
  cases.push_back({"NoMismatchOrWarningAfterMissingSource",
                   edge_graph(R"({"type":"string"})", kRequiredT, {}, {flow("t", {"x"})}),
                   {on_edge("Field 'x' not found in a's output schema", "t")}, {}});
  // u is required and the source is a number, yet only the missing-target error appears, because
  // the check stops there.
  cases.push_back({"NoMismatchOrWarningAfterMissingTarget",
                   edge_graph(R"({"properties":{"x":{"type":"number"}}})", R"({"properties":{},"required":["u"]})", {},
                              {flow("u", {"x"})}),
                   {on_edge("Field 'u' not found in b's input schema", "u")}, {}});
  // An empty path is neither resolved nor compared, even when a number source feeds a required
  // string.
  cases.push_back({"EmptyPathNeverChecked", edge_graph(R"({"type":"number"})", kRequiredT, {}, {flow("t", {})}), {}, {}});
  for (const auto& c : cases) expect_report(c);
}

TEST(ValidateDagTest, FanOutChecks) {
  // t iterates over a.items, while title reads a plain field. The edges below pass true for
  // fan_out.
  const graph::BindingMap each_t = text_bindings({{"t", "each(\"a.items\")"}, {"title", "a.title"}});
  constexpr std::string_view kItems =
      R"({"properties":{"items":{"type":"array","items":{"type":"string"}},"title":{"type":"string"}}})";
  constexpr std::string_view kBareArray = R"({"properties":{"items":{"type":"array"}}})";
  constexpr std::string_view kTargets =
      R"({"properties":{"t":{"type":"string"},"title":{"type":"string"}}})";
  std::vector<Case> cases;
  // Each element of items is a string, which matches t. title is compared directly, string with
  // string.
  cases.push_back({"ElementsComparedWithTheField",
                   edge_graph(kItems, kTargets, each_t, {flow("t", {"items"}), flow("title", {"title"})}, true), {}, {}});
  // Without an items schema, the whole array type is compared with the target, so array versus
  // string fails.
  cases.push_back({"ArrayWithoutItemsComparedWhole", edge_graph(kBareArray, kTargets, each_t, {flow("t", {"items"})}, true),
                   {on_edge("Type mismatch: Type mismatch: source is 'array', target expects 'string'", "t")}, {}});
  // An empty path examines a's whole output. Its type, object, is reported under the name ''.
  cases.push_back({"EmptyPathExaminesWholeOutput",
                   edge_graph(R"({"type":"object","properties":{}})", kTargets, each_t, {flow("t", {})}, true),
                   {on_edge("Fan-out binding references '' which is type 'object', expected 'array'", "t")}, {}});
  // A field with no type is reported as 'unknown'. b's input is an open object, so the target
  // lookup passes.
  cases.push_back({"FieldWithoutTypeIsUnknown",
                   edge_graph(R"({"properties":{"items":{}}})", R"({"type":"object"})", each_t, {flow("t", {"items"})}, true),
                   {on_edge("Fan-out binding references 'items' which is type 'unknown', expected 'array'", "t")}, {}});
  cases.push_back({"FanOutOfStringField",
                   edge_graph(R"({"properties":{"items":{"type":"string"}}})", kTargets, each_t, {flow("t", {"items"})}, true),
                   {on_edge("Fan-out binding references 'items' which is type 'string', expected 'array'", "t")}, {}});
  // An open object source leaves the fan-out type unchecked.
  cases.push_back({"OpenSourceNotChecked", edge_graph(R"({"type":"object"})", kTargets, each_t, {flow("t", {"items"})}, true),
                   {}, {}});
  // Unlike a missing source field, a missing target field does not stop the fan-out check. Both
  // errors appear, the target error first.
  cases.push_back({"FanOutCheckAfterMissingTargetField",
                   edge_graph(R"({"properties":{"items":{"type":"string"}}})", R"({"properties":{}})", each_t,
                              {flow("t", {"items"})}, true),
                   {on_edge("Field 't' not found in b's input schema", "t"),
                    on_edge("Fan-out binding references 'items' which is type 'string', expected 'array'", "t")},
                   {}});
  // Without the fan-out flag, the string field is compared directly with string t, and there is no
  // fan-out error.
  cases.push_back({"NotAFanOutEdge",
                   edge_graph(R"({"properties":{"items":{"type":"string"}}})", kTargets, each_t, {flow("t", {"items"})}),
                   {}, {}});
  for (const auto& c : cases) expect_report(c);
}

// The edge error comes first. Among the warnings, c's isolated-node warning comes before b's
// required-field warning.
TEST(ValidateDagTest, EdgeEntriesComeBeforeNodeEntries) {
  DagGraph graph = edge_graph(R"({"type":"string"})", R"({"required":["q"]})", {}, {flow("t", {"x"})});
  EXPECT_TRUE(graph.add_node(test_support::plain_node("c")));
  const ValidationReport report = validate_dag(graph);
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(report.nodes, 3u);
  EXPECT_EQ(report.edges, 1u);
  EXPECT_EQ(report.errors, (Entries{on_edge("Field 'x' not found in a's output schema", "t")}));
  EXPECT_EQ(report.warnings,
            (Entries{plain("Node 'c' has no connections, it will execute independently"),
                     on_field("Required field 'q' on worker 'b' has no binding and no incoming edge, must be provided "
                              "via workflow input",
                              "q")}));
}

}  // namespace
}  // namespace agent_dag::validate
