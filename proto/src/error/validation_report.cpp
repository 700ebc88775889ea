/*
 * Collects validation findings as errors and warnings and serialises the report and its entries to
 * JSON, for writing only. Entries are built with rvalue-chained setters naming the edge and field
 * they concern.
 */
#include "agent_proto/error/validation_report.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

// Rvalue-qualified, so it is chained on a temporary entry and moves that entry out as the result.
ValidationReportEntry ValidationReportEntry::with_edge(std::string source_node, std::string target_node) && {
  source = std::move(source_node);
  target = std::move(target_node);
  return std::move(*this);
}

ValidationReportEntry ValidationReportEntry::with_field(std::string field_name) && {
  field = std::move(field_name);
  return std::move(*this);
}

// Each error clears valid, and nothing here sets it back, so valid stays false once any error has
// been added.
void ValidationReport::add_error(ValidationReportEntry entry) {
  errors.push_back(std::move(entry));
  valid = false;
}

// Warnings leave valid untouched.
void ValidationReport::add_warning(ValidationReportEntry entry) { warnings.push_back(std::move(entry)); }

template <>
struct encoding::Fields<ValidationReportEntry> {
  static constexpr auto value = encoding::record("ValidationReportEntry",
      encoding::field("source", &ValidationReportEntry::source).null_if_absent(),
      encoding::field("target", &ValidationReportEntry::target).null_if_absent(),
      encoding::field("field", &ValidationReportEntry::field).null_if_absent(),
      encoding::field("message", &ValidationReportEntry::message));
};

template <>
struct encoding::Fields<ValidationReport> {
  static constexpr auto value = encoding::record("ValidationReport",
      encoding::field("valid", &ValidationReport::valid),
      encoding::field("nodes", &ValidationReport::nodes),
      encoding::field("edges", &ValidationReport::edges),
      encoding::field("errors", &ValidationReport::errors),
      encoding::field("warnings", &ValidationReport::warnings));
};

// Both codecs are write-only, matching reports that are produced here and never parsed.
template struct encoding::RecordCodec<ValidationReportEntry, encoding::Access::write_only>;
template struct encoding::RecordCodec<ValidationReport, encoding::Access::write_only>;

}  // namespace agent_proto
