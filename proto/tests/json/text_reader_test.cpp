#include "agent_proto/json/text_reader.hpp"

#include <gtest/gtest.h>

namespace agent_proto::json {
namespace {

TEST(TextReaderTest, ReadsNestedDocument) {
  auto value = parse(R"({"b":1,"a":[true,null,-2,1.5,"x"]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->at("a").at(2).get<std::int64_t>(), -2);
}

}  // namespace
}  // namespace agent_proto::json
