/*
 * Tests the records a graph check produces. Entries place a finding on an edge or a field. Reports
 * collect errors and warnings along with node and edge counts. Validation errors carry JSON
 * values, and policy enforcement failures hold four texts. Each record is written two ways:
 * through encoding::to_json and json::dump, where keys come out sorted, and through
 * encoding::to_text, where keys follow declaration order. The static_asserts fix which records can
 * be read back through a Codec. Entry builders return the changed entry so calls chain, and once
 * add_error is called the report stays invalid.
 */
#include "agent_proto/error/validation_report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/validation_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/policy_enforcement_failure.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

// The concept holds only when Codec<T> has a read that accepts a ValueIn, so the asserts below
// tell at compile time whether a type can be decoded, without writing a call that would fail to
// compile.
template <class T>
concept ReadableFromJson = requires(encoding::ValueIn in) { encoding::Codec<T>::read(in); };

// The check records are written only; the error record they end up in is read back.
static_assert(!ReadableFromJson<ValidationReport>);
static_assert(!ReadableFromJson<ValidationReportEntry>);
static_assert(!ReadableFromJson<ValidationError>);
static_assert(!ReadableFromJson<PolicyEnforcementFailure>);
// FrameworkError is the only record here that must decode; if any assert flips, a Codec read was
// added to or taken from that type.
static_assert(ReadableFromJson<FrameworkError>);

// Goes through the Json value, so object keys come out sorted, unlike encoding::to_text, which
// streams keys in declaration order; most tests compare both forms.
std::string dumped(const auto& record) { return json::dump(encoding::to_json(record)); }

// ---- ValidationReportEntry ----------------------------------------------------------------

TEST(ValidationReportEntryTest, StartsWithMessageAlone) {
  // A message-only entry leaves all three places as empty optionals, not as empty strings.
  const ValidationReportEntry entry("node 'x' has no worker");
  EXPECT_EQ(entry.message, "node 'x' has no worker");
  EXPECT_FALSE(entry.source.has_value());
  EXPECT_FALSE(entry.target.has_value());
  EXPECT_FALSE(entry.field.has_value());
}

TEST(ValidationReportEntryTest, WithEdgeAndWithFieldSetTheirPlacesOnly) {
  // Each case pairs a built entry with the place values it must end up holding.
  struct Case {
    std::string_view name;
    ValidationReportEntry entry;
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::optional<std::string> field;
  };
  // Repeated calls let the later value replace the earlier one, while with_edge and with_field
  // each touch only their own places in either order; empty strings count as present, not absent.
  const std::vector<Case> cases = {
      {"Edge", ValidationReportEntry("m").with_edge("a", "b"), "a", "b", std::nullopt},
      {"SecondEdgeWins", ValidationReportEntry("m").with_edge("a", "b").with_edge("c", "d"), "c", "d", std::nullopt},
      {"Field", ValidationReportEntry("m").with_field("text"), std::nullopt, std::nullopt, "text"},
      {"FieldKeepsEdge", ValidationReportEntry("m").with_edge("a", "b").with_field("text"), "a", "b", "text"},
      {"EdgeKeepsField", ValidationReportEntry("m").with_field("text").with_edge("a", "b"), "a", "b", "text"},
      {"SecondFieldWins", ValidationReportEntry("m").with_field("one").with_field("two"), std::nullopt, std::nullopt,
       "two"},
      {"EmptyTextsArePresent", ValidationReportEntry("m").with_edge("", "").with_field(""), "", "", ""},
  };
  for (const auto& c : cases) {
    // Tags any failing expectation with the case name, since failures inside the loop would
    // otherwise not say which case broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.source, c.source);
    EXPECT_EQ(c.entry.target, c.target);
    EXPECT_EQ(c.entry.field, c.field);
    EXPECT_EQ(c.entry.message, "m");
  }
}

// Every key is written; an absent place is null. As a JSON value the keys are sorted; written
// straight to text they follow declaration order.
TEST(ValidationReportEntryTest, WritesEveryKeyWithNullForAbsentPlaces) {
  struct Case {
    std::string_view name;
    ValidationReportEntry entry;
    std::string_view value_form;
    std::string_view text_form;
  };
  // Both forms always hold all four keys: an absent place is written as null rather than left out,
  // so the written object has one fixed shape.
  const std::vector<Case> cases = {
      {"MessageOnly", ValidationReportEntry("m"), R"({"field":null,"message":"m","source":null,"target":null})",
       R"({"source":null,"target":null,"field":null,"message":"m"})"},
      {"EdgeOnly", ValidationReportEntry("m").with_edge("a", "b"),
       R"({"field":null,"message":"m","source":"a","target":"b"})",
       R"({"source":"a","target":"b","field":null,"message":"m"})"},
      {"FieldOnly", ValidationReportEntry("m").with_field("f"), R"({"field":"f","message":"m","source":null,"target":null})",
       R"({"source":null,"target":null,"field":"f","message":"m"})"},
      {"EdgeAndField", ValidationReportEntry("m").with_edge("a", "b").with_field("f"),
       R"({"field":"f","message":"m","source":"a","target":"b"})", R"({"source":"a","target":"b","field":"f","message":"m"})"},
      {"EmptyMessage", ValidationReportEntry(""), R"({"field":null,"message":"","source":null,"target":null})",
       R"({"source":null,"target":null,"field":null,"message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumped(c.entry), c.value_form);
    // to_text writes source, target, field, message in member order, while the dumped value sorts
    // them alphabetically to field, message, source, target.
    EXPECT_EQ(encoding::to_text(c.entry), c.text_form);
  }
}

// ---- ValidationReport ---------------------------------------------------------------------

TEST(ValidationReportTest, NewReportIsValidWithCountsAndNoFindings) {
  // Node count comes first and edge count second, so 5 lands in nodes and 4 in edges.
  const ValidationReport report(5, 4);
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.nodes, 5u);
  EXPECT_EQ(report.edges, 4u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_TRUE(report.warnings.empty());
  // Empty errors and warnings still appear as [] in both forms.
  EXPECT_EQ(dumped(report), R"({"edges":4,"errors":[],"nodes":5,"valid":true,"warnings":[]})");
  EXPECT_EQ(encoding::to_text(report), R"({"valid":true,"nodes":5,"edges":4,"errors":[],"warnings":[]})");
}

TEST(ValidationReportTest, WarningsOnlyStayValid) {
  ValidationReport report(2, 1);
  // add_warning appends, so the two warnings come back at indices 0 and 1 in the order they were
  // added.
  report.add_warning(ValidationReportEntry("node 'b' is unreachable"));
  report.add_warning(ValidationReportEntry("field unused").with_field("extra"));
  // Warnings alone leave valid true; in these tests only add_error clears it.
  EXPECT_TRUE(report.valid);
  EXPECT_TRUE(report.errors.empty());
  ASSERT_EQ(report.warnings.size(), 2u);
  EXPECT_EQ(report.warnings[0].message, "node 'b' is unreachable");
  EXPECT_EQ(report.warnings[1].message, "field unused");
  EXPECT_EQ(dumped(report),
            R"({"edges":1,"errors":[],"nodes":2,"valid":true,"warnings":[)"
            R"({"field":null,"message":"node 'b' is unreachable","source":null,"target":null},)"
            R"({"field":"extra","message":"field unused","source":null,"target":null}]})");
}

TEST(ValidationReportTest, ErrorMakesInvalidAndLaterWarningsDoNotRestore) {
  ValidationReport report(3, 2);
  // with_edge and with_field chain on the temporary, so one entry carries source, target and field
  // before it is added.
  report.add_error(ValidationReportEntry("type mismatch").with_edge("a", "b").with_field("text"));
  EXPECT_FALSE(report.valid);
  report.add_warning(ValidationReportEntry("unused output"));
  // The warning added after the error does not set valid back to true.
  EXPECT_FALSE(report.valid);
  ASSERT_EQ(report.errors.size(), 1u);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(dumped(report),
            R"({"edges":2,"errors":[{"field":"text","message":"type mismatch","source":"a","target":"b"}],)"
            R"("nodes":3,"valid":false,"warnings":[{"field":null,"message":"unused output","source":null,"target":null}]})");
  EXPECT_EQ(encoding::to_text(report),
            R"({"valid":false,"nodes":3,"edges":2,"errors":[{"source":"a","target":"b","field":"text","message":"type mismatch"}],)"
            R"("warnings":[{"source":null,"target":null,"field":null,"message":"unused output"}]})");
}

TEST(ValidationReportTest, FindingsKeepTheOrderAdded) {
  ValidationReport report(0, 0);
  report.add_error(ValidationReportEntry("first"));
  report.add_error(ValidationReportEntry("second"));
  // Adding "z" before "a" shows the arrays keep insertion order and are not sorted by message,
  // even though object keys are sorted.
  report.add_warning(ValidationReportEntry("z"));
  report.add_warning(ValidationReportEntry("a"));
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0].message, "first");
  EXPECT_EQ(report.errors[1].message, "second");
  // Reading through Json::at checks the order after encoding, not only in the vectors.
  const Json value = encoding::to_json(report);
  EXPECT_EQ(value.at("errors").at(0).at("message"), "first");
  EXPECT_EQ(value.at("errors").at(1).at("message"), "second");
  EXPECT_EQ(value.at("warnings").at(0).at("message"), "z");
  EXPECT_EQ(value.at("warnings").at(1).at("message"), "a");
  EXPECT_FALSE(report.valid);
}

TEST(ValidationReportTest, DefaultReportIsValidAndEmpty) {
  // Default construction writes zero counts, empty lists and valid true.
  const ValidationReport report;
  EXPECT_EQ(dumped(report), R"({"edges":0,"errors":[],"nodes":0,"valid":true,"warnings":[]})");
}

TEST(ValidationReportTest, CountsUseFullUnsignedRange) {
  // 18446744073709551615 is the largest unsigned 64-bit value and 4294967296 is one past the
  // 32-bit maximum, so both counts hold 64-bit unsigned values and are written as exact integers,
  // not rounded through a double.
  const ValidationReport report(18446744073709551615u, 4294967296u);
  EXPECT_EQ(dumped(report), R"({"edges":4294967296,"errors":[],"nodes":18446744073709551615,"valid":true,"warnings":[]})");
}

// ---- ValidationError ----------------------------------------------------------------------

TEST(ValidationErrorTest, WritesEveryKeyWithJsonValuesAsTheyAre) {
  // Aggregate initialization runs path, constraint, expected, actual, message, and to_text follows
  // that order.
  struct Case {
    std::string_view name;
    ValidationError error;
    std::string_view value_form;
    std::string_view text_form;
  };
  // The two Json fields are written as JSON values, not as quoted text: Json("ten") becomes the
  // string "ten", Json(1) the number 1, and Json(nullptr) a null that keeps its key.
  const std::vector<Case> cases = {
      {"TypeViolation", ValidationError{"/age", "type: integer", Json("type: integer"), Json("ten"), "\"ten\" is not an integer"},
       R"({"actual":"ten","constraint":"type: integer","expected":"type: integer","message":"\"ten\" is not an integer","path":"/age"})",
       R"({"path":"/age","constraint":"type: integer","expected":"type: integer","actual":"ten","message":"\"ten\" is not an integer"})"},
      {"NullActualIsWritten", ValidationError{"", "required", Json("required"), Json(nullptr), "missing"},
       R"({"actual":null,"constraint":"required","expected":"required","message":"missing","path":""})",
       R"({"path":"","constraint":"required","expected":"required","actual":null,"message":"missing"})"},
      {"NullExpectedIsWritten", ValidationError{"/x", "c", Json(nullptr), Json(1), "m"},
       R"({"actual":1,"constraint":"c","expected":null,"message":"m","path":"/x"})",
       R"({"path":"/x","constraint":"c","expected":null,"actual":1,"message":"m"})"},
      {"NestedActualSorted", ValidationError{"/o", "c", Json("c"), parsed(R"({"z":[1,{"b":2,"a":1}],"y":true})"), "m"},
       R"({"actual":{"y":true,"z":[1,{"a":1,"b":2}]},"constraint":"c","expected":"c","message":"m","path":"/o"})",
       R"({"path":"/o","constraint":"c","expected":"c","actual":{"y":true,"z":[1,{"a":1,"b":2}]},"message":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumped(c.error), c.value_form);
    // Only the record's own keys keep declaration order in the text form; the nested actual object
    // is still written with its keys sorted at every depth, as the NestedActualSorted case shows.
    EXPECT_EQ(encoding::to_text(c.error), c.text_form);
  }
}

TEST(ValidationErrorTest, CopyHoldsItsOwnJsonValues) {
  // The copy must own its Json, so changing original afterwards must leave the copy as built.
  ValidationError original{"/a", "c", Json("c"), parsed(R"({"k":[1,2]})"), "m"};
  const ValidationError copy = original;
  // operator[] reaches the existing "k" array, and push_back grows it to [1,2,3] in original only.
  original.actual["k"].push_back(3);
  original.path = "/b";
  EXPECT_EQ(copy.actual, parsed(R"({"k":[1,2]})"));
  EXPECT_EQ(copy.path, "/a");
}

// ---- PolicyEnforcementFailure -------------------------------------------------------------

TEST(PolicyEnforcementFailureTest, WritesFourTexts) {
  struct Case {
    std::string_view name;
    PolicyEnforcementFailure failure;
    std::string_view value_form;
    std::string_view text_form;
  };
  // Fields go in as field, policy, layer, reason, yet both forms write the keys alphabetically, so
  // the value and text forms match. In the Escaped case a quote and a newline are written as \"
  // and \n.
  const std::vector<Case> cases = {
      {"Plain", PolicyEnforcementFailure{"summary", "max_length", "output", "longer than 200 characters"},
       R"({"field":"summary","layer":"output","policy":"max_length","reason":"longer than 200 characters"})",
       R"({"field":"summary","layer":"output","policy":"max_length","reason":"longer than 200 characters"})"},
      {"EmptyTextsWritten", PolicyEnforcementFailure{"", "", "", ""},
       R"({"field":"","layer":"","policy":"","reason":""})", R"({"field":"","layer":"","policy":"","reason":""})"},
      {"Escaped", PolicyEnforcementFailure{"a\"b", "p", "l", "line\nbreak"},
       R"({"field":"a\"b","layer":"l","policy":"p","reason":"line\nbreak"})",
       R"({"field":"a\"b","layer":"l","policy":"p","reason":"line\nbreak"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumped(c.failure), c.value_form);
    EXPECT_EQ(encoding::to_text(c.failure), c.text_form);
  }
}

}  // namespace
}  // namespace agent_proto
