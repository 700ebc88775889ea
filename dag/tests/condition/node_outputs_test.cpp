/*
 * Checks that NodeOutputs gives one name lookup over several kinds of table: std::map with or
 * without a transparent comparator, std::unordered_map, maps of shared_ptr<const Json>, and any
 * type with its own find. Each case compares addresses, so find must return a pointer to the value
 * stored in the table, and nullptr when the name is absent.
 */
#include "agent_dag/condition/node_outputs.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gtest/gtest.h>

namespace agent_dag::condition {
namespace {

using agent_proto::Json;

TEST(NodeOutputsTest, FindsValuesHeldDirectly) {
  const std::map<std::string, Json> plain = {{"a", Json(1)}, {"a#status", Json("completed")}};
  const NodeOutputs outputs(plain);
  ASSERT_NE(outputs.find("a"), nullptr);
  // Equal addresses show that the view reads the map's own element rather than a copy.
  EXPECT_EQ(outputs.find("a"), &plain.at("a"));
  EXPECT_EQ(*outputs.find("a#status"), Json("completed"));
  // Names match exactly, so a different case, a trailing space or the empty name all miss.
  EXPECT_EQ(outputs.find("A"), nullptr);
  EXPECT_EQ(outputs.find("a "), nullptr);
  EXPECT_EQ(outputs.find(""), nullptr);

  const std::map<std::string, Json, std::less<>> transparent = {{"b", Json(2)}};
  EXPECT_EQ(NodeOutputs(transparent).find("b"), &transparent.at("b"));

  const std::unordered_map<std::string, Json> hashed = {{"c", Json(3)}};
  EXPECT_EQ(NodeOutputs(hashed).find("c"), &hashed.at("c"));
  EXPECT_EQ(NodeOutputs(hashed).find("d"), nullptr);
}

TEST(NodeOutputsTest, FindsSharedValuesWithoutCopying) {
  const auto shared = std::make_shared<const Json>(Json::array({1, 2}));
  const std::map<std::string, std::shared_ptr<const Json>, std::less<>> results = {{"a", shared}, {"gone", nullptr}};
  const NodeOutputs outputs(results);
  EXPECT_EQ(outputs.find("a"), shared.get());
  // A key holding a null shared_ptr reads the same as a missing key.
  EXPECT_EQ(outputs.find("gone"), nullptr);
  EXPECT_EQ(outputs.find("other"), nullptr);
}

// A table that looks names up itself.
struct OneOutput {
  const Json* value;
  const Json* find(std::string_view name) const { return name == "only" ? value : nullptr; }
};

TEST(NodeOutputsTest, ViewsATableThatLooksNamesUp) {
  const Json value(5);
  const OneOutput table{&value};
  const NodeOutputs outputs(table);
  EXPECT_EQ(outputs.find("only"), &value);
  EXPECT_EQ(outputs.find("other"), nullptr);
}

TEST(NodeOutputsTest, ViewsAnEmptyMap) {
  const std::map<std::string, Json> none;
  EXPECT_EQ(NodeOutputs(none).find("a"), nullptr);
}

}  // namespace
}  // namespace agent_dag::condition
