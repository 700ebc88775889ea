/*
 * Checks that DagStatus and NodeStatus are written and read as lower-case texts. A run has four
 * states. A node has six, adding pending and skipped, so those two node texts are refused for a
 * run.
 */
#include "agent_proto/types/run_status.hpp"

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Prints the enum as its text from text_of when an assertion fails.
[[maybe_unused]] static void PrintTo(DagStatus status, std::ostream* os) { *os << encoding::text_of(status); }
[[maybe_unused]] static void PrintTo(NodeStatus status, std::ostream* os) { *os << encoding::text_of(status); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;

TEST(DagStatusTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<DagStatus>({
      {DagStatus::running, "running"},
      {DagStatus::completed, "completed"},
      {DagStatus::failed, "failed"},
      {DagStatus::cancelled, "cancelled"},
  });
}

TEST(DagStatusTest, RefusesNodeOnlyTexts) {
  // The message lists all four accepted texts. Matching is case-sensitive, so "Running" fails like
  // an unknown word.
  constexpr std::string_view kExpected = "expected one of `running`, `completed`, `failed`, `cancelled`";
  expect_refused<DagStatus>({
      {"Pending", Source::value, R"("pending")", "unknown variant `pending`, " + std::string(kExpected)},
      {"Skipped", Source::value, R"("skipped")", "unknown variant `skipped`, " + std::string(kExpected)},
      {"OtherCase", Source::value, R"("Running")", "unknown variant `Running`, " + std::string(kExpected)},
  });
}

TEST(NodeStatusTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<NodeStatus>({
      {NodeStatus::pending, "pending"},
      {NodeStatus::running, "running"},
      {NodeStatus::completed, "completed"},
      {NodeStatus::failed, "failed"},
      {NodeStatus::skipped, "skipped"},
      {NodeStatus::cancelled, "cancelled"},
  });
}

// An integer is not taken as a position; only a string or a map form is accepted.
TEST(NodeStatusTest, RefusesUnknownText) {
  expect_refused<NodeStatus>({
      {"Waiting", Source::value, R"("waiting")",
       "unknown variant `waiting`, expected one of `pending`, `running`, `completed`, `failed`, `skipped`, `cancelled`"},
      {"Integer", Source::value, "0", "invalid type: integer `0`, expected string or map"},
  });
}

}  // namespace
}  // namespace agent_proto
