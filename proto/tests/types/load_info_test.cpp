/*
 * Tests LoadInfo, two u32 fields read from an object in any key order or from a two-element array.
 * It is always written as active_tasks then memory_mb, and each missing field, bad range, type and
 * array length is refused with an exact message.
 */
#include "agent_proto/types/load_info.hpp"

#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const LoadInfo& info, std::ostream* os) { *os << encoding::to_text(info); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_read;

// 4294967295, the largest u32, round-trips in both fields. Input key order does not matter, and
// the output puts active_tasks first.
TEST(LoadInfoTest, ReadsAndWritesBothFields) {
  expect_read<LoadInfo>({
      {"Zeros", Source::value, R"({"active_tasks":0,"memory_mb":0})", LoadInfo{0, 0}, R"({"active_tasks":0,"memory_mb":0})"},
      {"Largest", Source::text, R"({"memory_mb":4294967295,"active_tasks":4294967295})",
       LoadInfo{4294967295U, 4294967295U}, R"({"active_tasks":4294967295,"memory_mb":4294967295})"},
      {"Array", Source::value, "[3,512]", LoadInfo{3, 512}, R"({"active_tasks":3,"memory_mb":512})"},
  });
  EXPECT_EQ(encoding::to_text(LoadInfo{3, 512}), R"({"active_tasks":3,"memory_mb":512})");
}

// 4294967296 is one past the u32 maximum, and -1 and 0.5 are refused the same way. An unknown key
// such as "load" is ignored, so the first required field, active_tasks, is reported missing.
TEST(LoadInfoTest, RefusesInvalidInput) {
  expect_refused<LoadInfo>({
      {"MissingMemory", Source::value, R"({"active_tasks":1})", "missing field `memory_mb`"},
      {"MissingBoth", Source::value, R"({"load":1})", "missing field `active_tasks`"},
      {"NegativeTasks", Source::value, R"({"active_tasks":-1,"memory_mb":1})", "invalid value: integer `-1`, expected u32"},
      {"MemoryTooLarge", Source::value, R"({"active_tasks":1,"memory_mb":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"MemoryFraction", Source::value, R"({"active_tasks":1,"memory_mb":0.5})",
       "invalid type: floating point `0.5`, expected u32"},
      {"ArrayOfOne", Source::value, "[1]", "invalid length 1, expected struct LoadInfo with 2 elements"},
      {"ArrayOfThree", Source::value, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {"Null", Source::value, "null", "invalid type: null, expected struct LoadInfo"},
  });
}

}  // namespace
}  // namespace agent_proto
