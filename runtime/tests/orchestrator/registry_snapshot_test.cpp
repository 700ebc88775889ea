/*
 * Checks format_registry_snapshot: it returns an object with "teams" and "workers" arrays gathered
 * from all registered extensions, each array sorted by name bytes. A worker entry holds only its
 * name, description and input and output schemas.
 */
#include "agent_runtime/orchestrator/registry_snapshot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "registry/declarations.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::Json;
using namespace registry::test_declarations;

// Collects the names in order; at() throws if an entry has no name.
std::vector<std::string> names(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.at("name").get<std::string>());
  return out;
}

TEST(RegistrySnapshotTest, EmptyRegistryListsNothing) {
  const registry::Registry registry;
  // An empty registry still yields both keys as empty arrays.
  EXPECT_EQ(agent_proto::json::dump_indented(format_registry_snapshot(registry)),
            "{\n  \"teams\": [],\n  \"workers\": []\n}");
}

TEST(RegistrySnapshotTest, EntriesAreSortedByNameBytes) {
  registry::Registry registry;
  agent_proto::Capabilities first;
  first.workers = {worker("b"), worker("B")};
  first.teams = {team("zeta", {"b"}), team("Alpha", {"B"})};
  agent_proto::Capabilities second;
  second.workers = {worker("a")};
  second.teams = {team("alpha", {"a"})};
  ASSERT_TRUE(register_extension(registry, "h-1", "first", first).has_value());
  ASSERT_TRUE(register_extension(registry, "h-2", "second", second).has_value());

  const Json snapshot = format_registry_snapshot(registry);
  // Byte order puts every upper-case letter before the lower-case ones, so "B" comes before "a";
  // entries from both extensions are merged into one list.
  EXPECT_EQ(names(snapshot.at("workers")), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(names(snapshot.at("teams")), (std::vector<std::string>{"Alpha", "alpha", "zeta"}));

  // A removed extension's workers and teams are gone from the next snapshot.
  registry.unregister("h-1");
  const Json after = format_registry_snapshot(registry);
  EXPECT_EQ(names(after.at("workers")), std::vector<std::string>{"a"});
  EXPECT_EQ(names(after.at("teams")), std::vector<std::string>{"alpha"});
}

TEST(RegistrySnapshotTest, EntryHoldsExactlyTheFourMembers) {
  registry::Registry registry;
  agent_proto::Capabilities capabilities;
  auto search = worker("search", object_schema(Json{{"q", Json{{"type", "string"}}}}, {"q"}));
  search.description = "Searches.";
  search.tools_required = {"web"};
  search.model_preference = "fast";
  capabilities.workers = {search};
  ASSERT_TRUE(register_extension(registry, "h-1", "ext", capabilities).has_value());

  // tools_required and model_preference are not copied into the entry; output_schema appears even
  // though the test never sets one.
  EXPECT_EQ(agent_proto::json::dump(format_registry_snapshot(registry)),
            R"({"teams":[],"workers":[{"description":"Searches.",)"
            R"("input_schema":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},)"
            R"("name":"search","output_schema":{"properties":{},"type":"object"}}]})");
}

}  // namespace
}  // namespace agent_runtime::orchestrator
