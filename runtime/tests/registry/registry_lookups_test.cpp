/*
 * Checks the registry's read side: lookups by name, worker digests, listing and visiting
 * extensions, matching event subscribers and choosing an orchestrator. Each test builds its own
 * Registry, registers extensions through `register_extension` and then queries it, so no state
 * passes between tests. Lists whose order the registry does not fix go through `sorted` before
 * they are compared. Subscriber lists are compared as returned, because their order is itself
 * under test.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/registry/registry.hpp"
#include "registry/declarations.hpp"

namespace agent_runtime::registry {
namespace {

using agent_proto::Capabilities;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using namespace test_declarations;

// Takes the vector by value and sorts the copy, so a list of unfixed order can be compared with a
// literal.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegistryLookupsTest, DeclarationsAreFoundThroughTheirOwnersEntry) {
  Registry registry;
  Capabilities capabilities;
  auto search = worker("search");
  search.description = "finds things";
  capabilities.workers = {search, worker("rank")};
  auto fetch = tool("fetch");
  fetch.requires_approval = true;
  capabilities.tools = {fetch};
  // The team's nodes are the two workers declared just above, so its entry is "search" and its
  // exit is "rank".
  capabilities.teams = {team("pipeline", {"search", "rank"})};
  ASSERT_TRUE(register_extension(registry, "h-1", "ext", capabilities).has_value());

  const auto found_worker = registry.get_worker("search");
  ASSERT_TRUE(found_worker.has_value());
  EXPECT_EQ(found_worker->description, "finds things");
  EXPECT_EQ(registry.get_tool("fetch"), fetch);
  EXPECT_TRUE(registry.tool_requires_approval("fetch"));
  EXPECT_EQ(registry.get_team("pipeline")->nodes.size(), 2U);
  EXPECT_EQ(registry.get_worker_provider("rank"), "h-1");
  // The dispatch's single look-up gives the owner and reads the declaration where it is kept.
  std::optional<std::string> read_description;
  std::optional<agent_proto::Json> read_input_schema;
  // read_worker returns the owning handle and calls the visitor with the stored declaration,
  // permissions and compiled schemas. The visitor copies values out instead of keeping the
  // pointers.
  const auto search_owner = registry.read_worker(
      "search", [&](const agent_proto::WorkerDeclaration* declaration, const agent_proto::Permissions&,
                    const agent_proto::schema::DeclaredSchemas* schemas) {
        // An ASSERT inside this void lambda returns only from the lambda. A null pointer skips the
        // reads, and the EXPECTs below then fail on the empty optionals.
        ASSERT_NE(declaration, nullptr);
        ASSERT_NE(schemas, nullptr);
        read_description = declaration->description;
        read_input_schema = schemas->input.schema();
      });
  EXPECT_EQ(search_owner, "h-1");
  EXPECT_EQ(read_description, "finds things");
  // The schemas read are the declaration's, compiled.
  EXPECT_EQ(read_input_schema, search.input_schema);
  EXPECT_EQ(registry.get_tool_provider("fetch"), "h-1");
  // An empty name, a different case and a trailing space must all miss, so lookups are exact on
  // the bytes, with no trimming or case folding.
  for (const std::string_view unknown : {"", "Search", "fetch "}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(registry.get_worker(unknown).has_value());
    EXPECT_FALSE(registry.get_tool(unknown).has_value());
    EXPECT_FALSE(registry.tool_requires_approval(unknown));
    EXPECT_FALSE(registry.permissions_for_worker(unknown).has_value());
    EXPECT_FALSE(registry.permissions_for_tool(unknown).has_value());
    bool read = false;
    // For an unknown name read_worker yields a false result and never calls the visitor.
    EXPECT_FALSE(registry.read_worker(unknown, [&](const agent_proto::WorkerDeclaration*, const agent_proto::Permissions&,
                                                   const agent_proto::schema::DeclaredSchemas*) {
      read = true;
    }));
    EXPECT_FALSE(read);
  }
  // The order of list_workers is not checked, hence sorted. Tools and teams have one entry each,
  // so their order cannot vary.
  EXPECT_EQ(sorted(registry.list_workers()), (std::vector<std::string>{"rank", "search"}));
  EXPECT_EQ(registry.list_tools(), std::vector<std::string>{"fetch"});
  EXPECT_EQ(registry.list_teams(), std::vector<std::string>{"pipeline"});
}

// A worker's digest is what runs of the same declarations are matched by: it must follow the
// declaration through every change of the entry's lists, and tell two declarations apart.
TEST(RegistryLookupsTest, AWorkersDigestFollowsItsDeclarationThroughEveryChange) {
  Registry registry;
  Capabilities capabilities;
  capabilities.workers = {worker("search")};
  ASSERT_TRUE(register_extension(registry, "h-1", "ext", capabilities).has_value());
  // Each expected digest comes from a freshly built declaration. Equality therefore shows that the
  // digest depends on the declaration's content, not on the entry or the handle.
  const auto digest_of = [](const agent_proto::WorkerDeclaration& declaration) {
    auto digest = Registry::declaration_digest(declaration);
    EXPECT_TRUE(digest.has_value());
    return digest;
  };
  EXPECT_EQ(registry.worker_digest("search"), digest_of(worker("search")));

  auto described = worker("late");
  described.description = "comes later";
  Capabilities added;
  added.workers = {described};
  // add_capabilities extends the existing entry under the same handle, and the added worker gets
  // its digest at once.
  ASSERT_TRUE(registry.add_capabilities("h-1", added).has_value());
  EXPECT_EQ(registry.worker_digest("late"), digest_of(described));
  // The two declarations differ only in their description, so the digest must cover it.
  EXPECT_NE(registry.worker_digest("late"), digest_of(worker("late")));

  agent_proto::RemovedCapabilities removed;
  removed.workers = {"search"};
  // Removing one worker clears its digest and leaves the other worker of the same entry untouched.
  ASSERT_TRUE(registry.remove_capabilities("h-1", removed).has_value());
  EXPECT_EQ(registry.worker_digest("search"), std::nullopt);
  EXPECT_EQ(registry.worker_digest("late"), digest_of(described));

  // The name registered anew by another extension with another declaration.
  registry.unregister("h-1");
  EXPECT_EQ(registry.worker_digest("late"), std::nullopt);
  // The reused capabilities now hold a default "late", so after the new registration the digest
  // follows that declaration, not the described one.
  capabilities.workers = {worker("late")};
  ASSERT_TRUE(register_extension(registry, "h-2", "other", capabilities).has_value());
  EXPECT_EQ(registry.worker_digest("late"), digest_of(worker("late")));
  // The empty name is never registered and has no digest.
  EXPECT_EQ(registry.worker_digest(""), std::nullopt);
}

TEST(RegistryLookupsTest, ListExtensionsGivesTheDeclaredIdsNotTheHandles) {
  Registry registry;
  // Handles are opaque connection strings. The expected result holds only ids, so no handle may
  // appear in it.
  ASSERT_TRUE(register_extension(registry, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "search-tools", {}).has_value());
  ASSERT_TRUE(register_extension(registry, "16fd2706-8baf-433b-82eb-8c7fada847da", "billing", {}).has_value());
  EXPECT_EQ(sorted(registry.list_extensions()), (std::vector<std::string>{"billing", "search-tools"}));
}

TEST(RegistryLookupsTest, EachExtensionsEntryIsVisitedInPlaceOnce) {
  Registry registry;
  Capabilities first;
  first.workers = {worker("search"), worker("rank")};
  ASSERT_TRUE(register_extension(registry, "h-1", "first", first).has_value());
  Capabilities second;
  second.tools = {tool("fetch")};
  ASSERT_TRUE(register_extension(registry, "h-2", "second", second).has_value());
  // The third extension is registered and at once unregistered, so neither the visit nor the
  // copies may include it.
  ASSERT_TRUE(register_extension(registry, "h-3", "third", {}).has_value());
  registry.unregister("h-3");

  // The visit meets the entries the copies hold, in the same order.
  std::vector<std::string> visited;
  // Each entry is reduced to its handle, id and declaration counts, so the visit and the copies
  // can be compared as plain strings.
  registry.for_each_extension([&visited](const ExtensionEntry& entry) {
    visited.push_back(entry.handle + " " + entry.id + " " + std::to_string(entry.capabilities.workers.size()) + " " +
                      std::to_string(entry.capabilities.tools.size()));
  });
  std::vector<std::string> copied;
  for (const auto& entry : registry.all_extension_entries()) {
    copied.push_back(entry.handle + " " + entry.id + " " + std::to_string(entry.capabilities.workers.size()) + " " +
                     std::to_string(entry.capabilities.tools.size()));
  }
  // Equal vectors, order included, show that both walks meet the entries in the same order. The
  // sorted check then fixes which entries they are.
  EXPECT_EQ(visited, copied);
  EXPECT_EQ(sorted(visited), (std::vector<std::string>{"h-1 first 2 0", "h-2 second 0 1"}));
}

TEST(RegistryLookupsTest, EventSubscribersAreMatchedSortedAndListedOnce) {
  struct Subscription {
    std::string handle;
    std::vector<std::string> patterns;
  };
  struct Case {
    std::string_view name;
    std::vector<Subscription> subscriptions;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // event type → handles
  };
  // A trailing ".*" matches any type that starts with the text before it, so "dag.*" matches "dag"
  // and "dagger" but not "da". A lone "*" or ".*" matches every type, including the empty one. Any
  // other pattern matches only its exact, case-sensitive text.
  const std::vector<Case> cases = {
      {"SeveralMatchingPatternsListAHandleOnce",
       {{"h-b", {"agent.*", "*"}}, {"h-a", {"agent.started"}}},
       {{"agent.started", {"h-a", "h-b"}}, {"agent.stopped", {"h-b"}}, {"dag.started", {"h-b"}}}},
      {"PrefixPatternIsATextPrefix",
       {{"h", {"dag.*"}}},
       {{"dag.started", {"h"}}, {"dag", {"h"}}, {"dagger", {"h"}}, {"da", {}}, {"Dag.started", {}}}},
      {"ExactPatternMatchesOnlyItself",
       {{"h", {"orders.created"}}},
       {{"orders.created", {"h"}}, {"orders.created.eu", {}}, {"Orders.created", {}}, {"orders", {}}}},
      {"StarMatchesEverything", {{"h", {"*"}}}, {{"", {"h"}}, {"anything.at.all", {"h"}}}},
      {"DotStarAloneMatchesEverything", {{"h", {".*"}}}, {{"x", {"h"}}, {"", {"h"}}}},
      {"OtherOneCharacterPatternIsExact", {{"h", {"a"}}}, {{"a", {"h"}}, {"ab", {}}, {"*", {}}}},
      {"EmptyPatternMatchesTheEmptyTypeOnly", {{"h", {""}}}, {{"", {"h"}}, {"x", {}}}},
      {"PatternListedTwiceListsTheHandleOnce", {{"h", {"x", "x"}}}, {{"x", {"h"}}}},
      {"HandlesComeInByteOrder",
       {{"h-c", {"*"}}, {"h-a", {"*"}}, {"H-z", {"*"}}, {"h-b", {"*"}}},
       {{"e", {"H-z", "h-a", "h-b", "h-c"}}}},
  };
  // Each case gets its own Registry, and each subscription is a separate extension whose id is
  // derived from its handle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    for (const auto& subscription : c.subscriptions) {
      Capabilities capabilities;
      capabilities.events_subscribe = subscription.patterns;
      ASSERT_TRUE(register_extension(registry, subscription.handle, "id-" + subscription.handle, capabilities).has_value());
    }
    for (const auto& [event_type, handles] : c.expected) {
      // Results come back in byte order without duplicates. "H-z" comes before "h-a" because
      // uppercase letters have smaller byte values, and a handle with two matching patterns
      // appears once.
      EXPECT_EQ(registry.get_event_subscribers(event_type), handles) << event_type;
    }
  }
}

TEST(RegistryLookupsTest, OrchestratorChoice) {
  struct Case {
    std::string_view name;
    std::vector<std::string> registered;
    std::optional<std::string> requested;
    std::optional<std::string> chosen;  // none: OrchestratorSelection::None
    FrameworkErrorCode code = FrameworkErrorCode::InternalError;
    std::string message = {};  // empty when the choice succeeds
    std::optional<Json> details = {};
  };
  // With no name requested, zero orchestrators give None, one is chosen, and two are ambiguous;
  // the error lists the choices sorted, so {"b", "a"} becomes ["a", "b"]. A requested name must
  // itself be registered, even when another orchestrator is.
  const std::vector<Case> cases = {
      {"NoneRegistered", {}, std::nullopt, std::nullopt},
      {"OneRegistered", {"planner"}, std::nullopt, "planner"},
      {"TwoRegistered",
       {"b", "a"},
       std::nullopt,
       std::nullopt,
       FrameworkErrorCode::OrchestratorAmbiguous,
       "2 orchestrators are registered; the submission must name one via the 'orchestrator' param",
       Json{{"choices", {"a", "b"}}}},
      {"NamedAmongTwo", {"b", "a"}, "b", "b"},
      {"NamedButMissingWhileOneOtherIs",
       {"planner"},
       "router",
       std::nullopt,
       FrameworkErrorCode::RegistryNotFound,
       "Orchestrator 'router' is not registered",
       Json{{"orchestrator", "router"}}},
      {"NamedWithNoneRegistered",
       {},
       "planner",
       std::nullopt,
       FrameworkErrorCode::RegistryNotFound,
       "Orchestrator 'planner' is not registered",
       Json{{"orchestrator", "planner"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    for (const auto& name : c.registered) {
      Capabilities capabilities;
      capabilities.orchestrator = orchestrator(name);
      // Each orchestrator's model is derived from its name, so a second field identifies which
      // extension's declaration was chosen.
      capabilities.orchestrator->model = "model-of-" + name;
      ASSERT_TRUE(register_extension(registry, "h-" + name, "ext-" + name, capabilities).has_value());
    }
    // The case's owned string is passed as the string_view argument. The view stays valid because
    // the case outlives the call.
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    const auto resolved = registry.resolve_orchestrator(requested);
    // A non-empty message marks a failing case, and every failure must be non-retryable.
    if (!c.message.empty()) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().code, c.code);
      EXPECT_EQ(resolved.error().message, c.message);
      EXPECT_EQ(resolved.error().details, c.details);
      EXPECT_FALSE(resolved.error().retryable);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is read only on
    // that path.
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    if (!c.chosen) {
      EXPECT_TRUE(resolved->is_none());
      continue;
    }
    // orchestrator() exposes the stored declaration. The model check shows it is the chosen
    // extension's own declaration, not merely one with the same name.
    ASSERT_NE(resolved->orchestrator(), nullptr);
    EXPECT_EQ(resolved->orchestrator()->name, *c.chosen);
    EXPECT_EQ(resolved->orchestrator()->model, "model-of-" + *c.chosen);
  }
}

}  // namespace
}  // namespace agent_runtime::registry
