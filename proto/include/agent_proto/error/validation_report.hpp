#pragma once

// The outcome of the static validation of a workflow graph: whether it may run, its size, and
// its findings split into errors (which forbid running it) and warnings. The graph validator
// fills a report; a run whose report is not valid fails with the report as its error's details.
// Written only: the runtime has no reader for either record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

// One finding: a message and, where it applies, the edge and the field it concerns. Absent
// places are written as null.
struct ValidationReportEntry {
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<std::string> field;
  std::string message;

  ValidationReportEntry() = default;
  explicit ValidationReportEntry(std::string message) : message(std::move(message)) {}

  // The entry with `source` and `target` set to the edge's two node names, replacing earlier ones.
  ValidationReportEntry with_edge(std::string source_node, std::string target_node) &&;
  // The entry with `field` set, replacing an earlier one; the edge is left as it was.
  ValidationReportEntry with_field(std::string field_name) &&;

  friend bool operator==(const ValidationReportEntry&, const ValidationReportEntry&) = default;
};

struct ValidationReport {
  bool valid = true;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::vector<ValidationReportEntry> errors;
  std::vector<ValidationReportEntry> warnings;

  ValidationReport() = default;
  // A valid report, with no findings, of a graph of `node_count` nodes and `edge_count` edges.
  ValidationReport(std::uint64_t node_count, std::uint64_t edge_count) : nodes(node_count), edges(edge_count) {}

  // Appends an error; the report is no longer valid.
  void add_error(ValidationReportEntry entry);
  // Appends a warning; validity is unchanged.
  void add_warning(ValidationReportEntry entry);

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

template <>
struct encoding::Codec<ValidationReportEntry>
    : encoding::RecordCodec<ValidationReportEntry, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ValidationReportEntry, encoding::Access::write_only>;

template <>
struct encoding::Codec<ValidationReport> : encoding::RecordCodec<ValidationReport, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ValidationReport, encoding::Access::write_only>;

}  // namespace agent_proto
