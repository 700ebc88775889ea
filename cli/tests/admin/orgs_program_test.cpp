// `quelmo admin orgs` as an operator runs it, on a SQLite file in a temporary directory: the
// default organisation of a fresh database, the refusals of the store with their texts, renaming
// the default organisation, and the removal of an organisation with its keys and endpoints.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_program.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace quelmo::test_support {
namespace {

// Column titles of the organisation table. The DEFAULT column holds "yes" for the default
// organisation and blanks otherwise.
constexpr std::string_view kTitles = "ID                                    NAME                      DEFAULT\n";

class OrgsProgramTest : public testing::Test {
 protected:
  AdminProgram program_;
};

TEST_F(OrgsProgramTest, AFreshDatabaseListsItsDefaultOrganisation) {
  // Listing a fresh database already shows exactly one organisation, named default and marked yes.
  const std::string table = program_.ok({"orgs", "list"});
  const std::string id = program_.default_org();
  EXPECT_EQ(table, std::string(kTitles) + id + "  default                   yes\n");
  const auto orgs = program_.stored(program_.storage().list_orgs());
  ASSERT_EQ(orgs.size(), 1u);
  // The JSON timestamp is compared with format_rfc3339 of the stored value: a Z suffix, with a
  // fraction only when it is non-zero.
  const std::string created_at = agent_proto::time::format_rfc3339(
      orgs[0].created_at, agent_proto::time::Fraction::when_nonzero, agent_proto::time::UtcMark::z);
  // The JSON list is an array of objects with members in id, name, is_default, created_at order,
  // indented two spaces per level.
  EXPECT_EQ(program_.ok({"orgs", "list", "--format", "json"}),
            "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"default\",\n    \"is_default\": true,\n    "
            "\"created_at\": \"" + created_at + "\"\n  }\n]\n");
}

TEST_F(OrgsProgramTest, CreatesRenamesAndRefusesWithTheStoresTexts) {
  // The id and created_at are read back from the printed JSON, and the whole text is then checked
  // against them, pinning member order and layout.
  const std::string printed = program_.ok({"orgs", "create", "--name", "acme", "--format", "json"});
  const auto created = json_of(printed);
  const std::string acme = created.value("id", std::string());
  EXPECT_EQ(printed, "{\n  \"id\": \"" + acme + "\",\n  \"name\": \"acme\",\n  \"is_default\": false,\n  \"created_at\": \"" +
                         created.value("created_at", std::string()) + "\"\n}\n");
  // The globex text block is checked near the end, once its id is known from the store.
  const std::string globex_block = program_.ok({"orgs", "create", "--name", "globex"});

  const std::string default_org = program_.default_org();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // Each refusal carries the store's operation, error kind and message. Renaming to a taken name
  // conflicts just as creating one does.
  const std::vector<Case> cases = {
      {"DuplicateName", {"orgs", "create", "--name", "acme"}, "Error: create_org: Conflict: org name already exists"},
      {"RenameToATakenName", {"orgs", "rename", acme, "--to", "globex"},
       "Error: rename_org: Conflict: org name already exists"},
      {"RenameUnknown", {"orgs", "rename", "no-such-org", "--to", "x"},
       "Error: rename_org: NotFound: org not found for rename"},
      {"RemoveUnknown", {"orgs", "remove", "no-such-org"}, "Error: remove_org: NotFound: org not found for remove"},
      {"RemoveTheDefault", {"orgs", "remove", default_org},
       "Error: remove_org: Conflict: cannot remove the default org, rename it instead, or flip QUELMO_MULTI_TENANT "
       "off first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_line(program_.failed(c.args)), c.error);
  }

  // The default organisation can be renamed even though it cannot be removed.
  EXPECT_EQ(program_.ok({"orgs", "rename", default_org, "--to", "main"}),
            "Renamed org '" + default_org + "' \u2192 'main'.\n");
  const auto orgs = program_.stored(program_.storage().list_orgs());
  ASSERT_EQ(orgs.size(), 3u);
  // The store lists organisations in creation order, so orgs[2] is globex.
  EXPECT_EQ(globex_block, "Org created\n  id:   " + orgs[2].id + "\n  name: globex\n");
  // Non-default rows leave the DEFAULT column blank, so each such line ends in the name column's
  // padding.
  EXPECT_EQ(program_.ok({"orgs", "list"}), std::string(kTitles) + default_org + "  main                      yes\n" +
                                               acme + "  acme                      \n" + orgs[2].id +
                                               "  globex                    \n");
}

// `--format` is read before the database is opened, so a bad value creates nothing.
TEST_F(OrgsProgramTest, ABadFormatIsRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // Format values are matched case-sensitively: "TEXT" is refused just like "yaml".
  const std::vector<Case> cases = {
      {"Create", {"orgs", "create", "--name", "acme", "--format", "yaml"},
       "Error: unknown --format 'yaml' (expected 'text' or 'json')"},
      {"List", {"orgs", "list", "--format", "TEXT"}, "Error: unknown --format 'TEXT' (expected 'text' or 'json')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_line(program_.failed(c.args)), c.error);
    EXPECT_FALSE(std::filesystem::exists(program_.database_file()));
  }
}

TEST_F(OrgsProgramTest, RemovingAnOrganisationRemovesItsKeysAndEndpoints) {
  // The new organisation's id is taken from the JSON output of create.
  const std::string org = json_of(program_.ok({"orgs", "create", "--name", "tenant", "--format", "json"})).value("id", std::string());
  const std::vector<std::string> in_org = {"--org-id", org};
  // Appends --org-id to a copy of the arguments, so every command below targets the new
  // organisation instead of the default one.
  const auto with_org = [&](std::vector<std::string> args) {
    args.insert(args.end(), in_org.begin(), in_org.end());
    return args;
  };
  static_cast<void>(program_.ok(with_org({"keys", "create", "--name", "k"})));
  static_cast<void>(program_.ok(with_org({"llm", "add", "--name", "e", "--provider", "p", "--model", "m", "--key", "x"})));
  // Confirms a key exists before the removal, so the empty list afterwards shows the cascade at
  // work.
  ASSERT_NE(program_.ok(with_org({"keys", "list"})), "No API keys configured.\n");

  EXPECT_EQ(program_.ok({"orgs", "remove", org}), "Org " + org + " removed (api_keys + llm_endpoints cascaded).\n");
  // Listing in the removed organisation still succeeds and simply finds nothing.
  EXPECT_EQ(program_.ok(with_org({"keys", "list"})), "No API keys configured.\n");
  EXPECT_EQ(program_.ok(with_org({"llm", "list"})), "No LLM endpoints configured.\n");
  // An organisation id is used as given: creating in the removed one is the store's refusal.
  EXPECT_EQ(error_line(program_.failed(with_org({"keys", "create", "--name", "late"}))),
            "Error: create_api_key: QueryFailed: sqlite query failed");
}

}  // namespace
}  // namespace quelmo::test_support
