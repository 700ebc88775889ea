/*
 * Tests InstanceStatus reading from an object, or from a five-element array in field order. It is
 * written with sorted keys, and result and error are omitted when absent. instance_id, status and
 * cost are required, and each shape or length error has an exact message.
 */
#include "agent_proto/types/instance_status.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const InstanceStatus& status, std::ostream* os) { *os << encoding::to_text(status); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::parsed;
using test_support::expect_read;

// The cost object lists the five UsageStats fields in the same order as UsageStats{1, 2, 0, 0,
// 0.5} below.
constexpr std::string_view kCost =
    R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.5})";

// The prefix must open the object and end with a comma. For example,
// with_cost(R"({"instance_id":"n#0","status":"completed",)") appends "cost":{...} and the closing
// brace.
std::string with_cost(std::string_view prefix) { return std::string(prefix) + R"("cost":)" + std::string(kCost) + "}"; }

TEST(InstanceStatusTest, ReadsObjectAndArrayForms) {
  const UsageStats cost{1, 2, 0, 0, 0.5};
  // An explicit null result reads as absent and is not written. An error read without "retryable"
  // is written back with "retryable":false. The array form maps instance_id, status, result, error
  // and cost by position.
  expect_read<InstanceStatus>({
      {"RequiredOnly", Source::value, with_cost(R"({"instance_id":"n#0","status":"completed",)"),
       InstanceStatus{"n#0", NodeStatus::completed, std::nullopt, std::nullopt, cost},
       R"({"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("instance_id":"n#0","status":"completed"})"},
      {"NullResultIsAbsent", Source::text, with_cost(R"({"instance_id":"n#1","status":"skipped","result":null,)"),
       InstanceStatus{"n#1", NodeStatus::skipped, std::nullopt, std::nullopt, cost},
       R"({"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("instance_id":"n#1","status":"skipped"})"},
      {"ResultAndError", Source::value,
       with_cost(R"({"instance_id":"n#2","status":"failed","result":[1,"a"],)"
                 R"("error":{"code":"INTERNAL_ERROR","message":"boom"},)"),
       InstanceStatus{"n#2", NodeStatus::failed, parsed(R"([1,"a"])"),
                      FrameworkError(FrameworkErrorCode::InternalError, "boom"), cost},
       R"({"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("error":{"code":"INTERNAL_ERROR","message":"boom","retryable":false},"instance_id":"n#2",)"
       R"("result":[1,"a"],"status":"failed"})"},
      {"ArrayOfFive", Source::value, R"(["n#3","running",null,null,[1,2,0,0,0.5]])",
       InstanceStatus{"n#3", NodeStatus::running, std::nullopt, std::nullopt, cost},
       R"({"cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("instance_id":"n#3","status":"running"})"},
  });
}

// Missing fields are reported one at a time in field order. {} names instance_id, a lone
// instance_id names status, and status without cost names cost. A nested cost error, such as the
// missing tokens_out, surfaces unprefixed.
TEST(InstanceStatusTest, RefusesInvalidInput) {
  const std::string bad_status = with_cost(R"({"instance_id":"n","status":"done",)");
  const std::string bad_cost = R"({"instance_id":"n","status":"pending","cost":{"tokens_in":1}})";
  // The array form needs all five positions, with result and error as null when absent. Shorter
  // arrays report "with 5 elements" and longer ones report "fewer elements".
  expect_refused<InstanceStatus>({
      {"MissingCost", Source::value, R"({"instance_id":"n","status":"pending"})", "missing field `cost`"},
      {"MissingAll", Source::value, "{}", "missing field `instance_id`"},
      {"MissingStatusAndCost", Source::value, R"({"instance_id":"n"})", "missing field `status`"},
      {"UnknownStatus", Source::value, bad_status,
       "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, `skipped`, `cancelled`"},
      {"IncompleteCost", Source::value, bad_cost, "missing field `tokens_out`"},
      {"ArrayOfFour", Source::value, R"(["n","running",null,null])",
       "invalid length 4, expected struct InstanceStatus with 5 elements"},
      {"ArrayOfThree", Source::value, R"(["n","running",[1,2,0,0,0.5]])",
       "invalid length 3, expected struct InstanceStatus with 5 elements"},
      {"ArrayOfSix", Source::value, R"(["n","running",null,null,[1,2,0,0,0.5],1])",
       "invalid length 6, expected fewer elements in array"},
      {"Text", Source::value, R"("n")", R"(invalid type: string "n", expected struct InstanceStatus)"},
  });
}

}  // namespace
}  // namespace agent_proto
