// "skill.load" and "skill.list" over the runtime's socket, on skill directories written for each
// test: activation answers, eviction within [skills] `max_skill_tokens` with the evicted skills'
// script tools dropped and their "activated" false, the registry's limit of active skills, the
// script files that become tools and those that do not, and the bound on a SKILL.md's size.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/script_tools/script_tool_access.hpp"
#include "support/skill_fixture.hpp"

namespace agent_runtime::server::skill_requests_test {
namespace {

namespace fs = std::filesystem;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using test_support::ServerBuilder;
using test_support::SkillFiles;
using test_support::SkillRuntime;

// A body whose token estimate is `estimate` (4 bytes per token, no white space to trim).
std::string body_of(std::size_t estimate) { return std::string(estimate * 4, 'b'); }

// A skill with one script, run.sh.
SkillFiles scripted(std::string name, std::size_t estimate) {
  // The body is 4 × `estimate` bytes. Its script becomes the tool "<name>.run.sh" while the skill
  // is active.
  return SkillFiles{std::move(name), body_of(estimate), std::nullopt, {{"run.sh", "#!/bin/sh\necho ok\n"}}};
}

config::RuntimeConfig with_budget(std::uint64_t budget) {
  config::RuntimeConfig config = ServerBuilder::base_config();
  // [skills] `max_skill_tokens`: activating a skill whose estimate would push the total past this
  // evicts older skills.
  config.skills.max_skill_tokens = budget;
  return config;
}

class SkillMethodsTest : public testing::Test {
 protected:
  // Takes Json so that any value can be sent as the name.
  ResponseMsg load(const Json& name) { return skills_.call("skill.load", Json{{"name", name}}); }

  // Activates each skill in turn; every activation must succeed.
  void load_all(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const ResponseMsg response = load(name);
      // The ASSERT leaves load_all at the first failed load, though the test itself goes on.
      ASSERT_FALSE(response.error) << name << ": " << response.error->text();
    }
  }

  // "activated" of every skill that "skill.list" answers, by name.
  std::map<std::string, bool> listed() {
    const ResponseMsg response = skills_.call("skill.list");
    // A map keyed by name gives a fixed order for comparison, whatever order the answer lists the
    // skills in.
    std::map<std::string, bool> out;
    if (response.error || !response.result) {
      ADD_FAILURE() << SkillRuntime::text_of(response);
      return out;
    }
    for (const Json& skill : response.result->at("skills")) {
      out[skill.at("name").get<std::string>()] = skill.at("activated").get<bool>();
    }
    return out;
  }

  // The names in the skill registry's own list of active skills.
  std::vector<std::string> registry_active() {
    std::vector<std::string> names;
    // An empty query is how these tests read every registered skill, so that the registry's own
    // flags can be checked against the runtime's record.
    for (const auto& skill : skills_.registry().search("")) {
      if (skill.activated) names.push_back(skill.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A tool exists exactly when a path is recorded for it.
  bool has_tool(std::string_view tool) { return script_tools::script_tool_path(skills_.server(), tool).has_value(); }

  SkillRuntime skills_;
};

TEST_F(SkillMethodsTest, LoadAnswersTheBodyAndListShowsItActive) {
  skills_.add({"alpha", "Read the file, then summarise it.", std::nullopt, {}});
  // An empty body still loads; its content is "".
  skills_.add({"beta", "", std::nullopt, {}});
  skills_.start();

  EXPECT_EQ(SkillRuntime::text_of(load("alpha")),
            R"({"content":"Read the file, then summarise it.","name":"alpha","path":"alpha"})");
  EXPECT_EQ(SkillRuntime::text_of(load("beta")), R"({"content":"","name":"beta","path":"beta"})");
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"alpha", true}, {"beta", true}}));
  // The runtime records activations in load order.
  EXPECT_EQ(skills_.server().skill_activations().list(), (std::vector<std::string>{"alpha", "beta"}));

  const ResponseMsg response = skills_.call("skill.list");
  ASSERT_TRUE(response.result);
  for (const Json& skill : response.result->at("skills")) {
    const std::string name = skill.at("name").get<std::string>();
    // Every listed skill has exactly these four fields, with the description written by the
    // fixture.
    EXPECT_EQ(agent_proto::json::dump(skill),
              R"({"activated":true,"description":"Use when testing )" + name + R"(","name":")" + name + R"("})");
  }
}

TEST_F(SkillMethodsTest, ListWithoutSkillsIsEmpty) {
  skills_.start();
  EXPECT_EQ(SkillRuntime::text_of(skills_.call("skill.list")), R"({"skills":[]})");
}

TEST_F(SkillMethodsTest, RefusesAMissingNameAndAnUnknownSkill) {
  skills_.add({"alpha", "Body.", std::nullopt, {}});
  skills_.start();
  struct Case {
    std::string_view name;
    Json params;
    FrameworkErrorCode code;
    std::string message;
  };
  // A name that is missing or not text, and params that are not an object, give SkillNotFound. An
  // unknown name gives SkillLoadError with a nested message, and names are case-sensitive.
  const std::vector<Case> cases = {
      {"NumberAsName", Json{{"name", 7}}, FrameworkErrorCode::SkillNotFound, "Missing 'name' parameter"},
      {"NoName", Json::object(), FrameworkErrorCode::SkillNotFound, "Missing 'name' parameter"},
      {"ParamsNotAnObject", Json::array({"alpha"}), FrameworkErrorCode::SkillNotFound, "Missing 'name' parameter"},
      {"UnknownSkill", Json{{"name", "gamma"}}, FrameworkErrorCode::SkillLoadError,
       "Failed to activate skill 'gamma': Skill 'gamma' not found"},
      {"NamesCompareByCase", Json{{"name", "Alpha"}}, FrameworkErrorCode::SkillLoadError,
       "Failed to activate skill 'Alpha': Skill 'Alpha' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseMsg response = skills_.call("skill.load", c.params);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, c.code);
    EXPECT_EQ(response.error->message, c.message);
    EXPECT_EQ(response.error->details, std::nullopt);
    EXPECT_FALSE(response.error->retryable);
  }
  // No refusal records an activation.
  EXPECT_TRUE(skills_.server().skill_activations().list().empty());
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"alpha", false}}));
}

// Bodies of 0, 3 and 7 bytes count one token each and a body of 8 bytes two: with a budget of
// 2, two of the small ones fit, a third evicts the oldest, and the 8-byte one leaves room for
// nothing else.
TEST_F(SkillMethodsTest, TokenEstimatesOfSmallBodies) {
  skills_.add({"empty", "", std::nullopt, {}});
  skills_.add({"three", "abc", std::nullopt, {}});
  skills_.add({"seven", "abcdefg", std::nullopt, {}});
  skills_.add({"eight", "abcdefgh", std::nullopt, {}});
  skills_.start(with_budget(2));
  using Order = std::vector<std::string>;
  // Budget 2: "empty" (1 token) plus "three" (1 token) is 2, which fits.
  load_all({"empty", "three"});
  EXPECT_EQ(skills_.server().skill_activations().list(), (Order{"empty", "three"}));
  // Adding "seven" (1 token) would make 3, so the oldest skill, "empty", is evicted.
  load_all({"seven"});
  EXPECT_EQ(skills_.server().skill_activations().list(), (Order{"three", "seven"}));
  // "eight" costs 2 tokens, the whole budget, so both older skills are evicted.
  load_all({"eight"});
  EXPECT_EQ(skills_.server().skill_activations().list(), (Order{"eight"}));
  // The registry's own flags agree with the runtime's record.
  EXPECT_EQ(registry_active(), (Order{"eight"}));
}

TEST_F(SkillMethodsTest, EvictionDeactivatesAndDropsScriptTools) {
  struct Case {
    std::string_view name;
    std::vector<SkillFiles> skills;
    std::vector<std::string> loads;
    std::vector<std::string> active;
  };
  // Budget 100. Two skills of 60 tokens make 120, so "a" goes. Reloading "a" makes it the newest,
  // so "c" evicts "b". The 150-token "c" exceeds the budget alone, yet it stays after evicting the
  // others.
  const std::vector<Case> cases = {
      {"SecondOverTheBudgetEvictsTheFirst", {scripted("a", 60), scripted("b", 60)}, {"a", "b"}, {"b"}},
      {"ReactivatedSkillIsKeptOverAnOlderOne",
       {scripted("a", 50), scripted("b", 50), scripted("c", 50)},
       {"a", "b", "a", "c"},
       {"a", "c"}},
      {"OversizedSkillEvictsEveryOther",
       {scripted("a", 50), scripted("b", 50), scripted("c", 150)},
       {"a", "b", "c"},
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillRuntime skills;
    for (const auto& skill : c.skills) skills.add(skill);
    skills.start(with_budget(100));
    for (const auto& name : c.loads) {
      const ResponseMsg response = skills.call("skill.load", Json{{"name", name}});
      ASSERT_FALSE(response.error) << response.error->text();
    }
    // The record is kept in activation order, so it is sorted before being compared with the
    // expected set.
    std::vector<std::string> sorted_record = skills.server().skill_activations().list();
    std::sort(sorted_record.begin(), sorted_record.end());
    EXPECT_EQ(sorted_record, c.active);
    const ResponseMsg list = skills.call("skill.list");
    ASSERT_TRUE(list.result) << SkillRuntime::text_of(list);
    for (const Json& entry : list.result->at("skills")) {
      const std::string name = entry.at("name").get<std::string>();
      SCOPED_TRACE(name);
      const bool active = std::find(c.active.begin(), c.active.end(), name) != c.active.end();
      EXPECT_EQ(entry.at("activated").get<bool>(), active);
      // An evicted skill loses its script tool together with its "activated" flag.
      EXPECT_EQ(script_tools::script_tool_path(skills.server(), name + ".run.sh").has_value(), active);
    }
    std::vector<std::string> in_registry;
    for (const auto& skill : skills.registry().search("")) {
      if (skill.activated) in_registry.push_back(skill.name);
    }
    std::sort(in_registry.begin(), in_registry.end());
    EXPECT_EQ(in_registry, c.active);
  }
}

TEST_F(SkillMethodsTest, TheRegistryLimitRefusesTheTwentyFirstSkill) {
  std::vector<std::string> names;
  // This gives skill-101 to skill-121, 21 skills, one more than the registry's limit of 20.
  for (int i = 1; i <= 21; ++i) {
    names.push_back("skill-" + std::to_string(100 + i));
    skills_.add({names.back(), "Body.", std::nullopt, {}});
  }
  skills_.start();
  load_all(std::vector<std::string>(names.begin(), names.begin() + 20));

  const std::string full = "Maximum activated skills (20) reached, deactivate a skill first";
  // The limit refuses a skill that is registered and an unknown name alike, so the limit is
  // checked before the name is looked up.
  for (const std::string& name : {std::string("skill-121"), std::string("unknown")}) {
    SCOPED_TRACE(name);
    const ResponseMsg refused = load(name);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, FrameworkErrorCode::SkillLoadError);
    EXPECT_EQ(refused.error->message, "Failed to activate skill '" + name + "': " + full);
  }
  // Loading an already active skill still succeeds at the limit.
  EXPECT_EQ(SkillRuntime::text_of(load("skill-101")), R"({"content":"Body.","name":"skill-101","path":"skill-101"})");
  // That reload does not add a second entry to the record.
  EXPECT_EQ(skills_.server().skill_activations().list().size(), 20U);
  EXPECT_FALSE(listed().at("skill-121"));
}

// A script whose path is a folder, has gone, or whose file name is not UTF-8 gives no tool; the
// skill's other scripts do. The manifest table holds the declared capabilities of exactly the
// tools of a skill that declares some.
TEST_F(SkillMethodsTest, OnlyRegularFilesWithUtf8NamesBecomeTools) {
  // The third field is indented frontmatter lines declaring the capabilities exec [sh] and env
  // [HOME].
  const fs::path tools = skills_.add({"tools",
                                      "Body.",
                                      "  exec: [sh]\n  env: [HOME]\n",
                                      {{"keep.sh", "#!/bin/sh\n"},
                                       {"folder.sh", "#!/bin/sh\n"},
                                       {"gone.sh", "#!/bin/sh\n"},
                                       {"bad-\xFF.sh", "#!/bin/sh\n"},
                                       {"also.py", "print(1)\n"}}});
  skills_.add({"plain", "Body.", std::nullopt, {{"run.sh", "#!/bin/sh\n"}}});
  skills_.start();
  // These changes are made after the runtime starts, so the registry still lists all five scripts
  // while activation finds two of them changed.
  fs::remove(tools / "scripts" / "folder.sh");
  fs::create_directory(tools / "scripts" / "folder.sh");
  fs::remove(tools / "scripts" / "gone.sh");
  ASSERT_EQ(skills_.registry().get_scripts("tools").size(), 5U);

  load_all({"tools", "plain"});
  std::map<std::string, std::string> paths;
  // Collects every script tool the server holds, with its path.
  skills_.server().script_tool_paths().for_each(
      [&](const std::string& name, const fs::path& path) { paths.emplace(name, path.string()); });
  const std::string scripts = (skills_.skills_dir() / "tools" / "scripts").string();
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"plain.run.sh", (skills_.skills_dir() / "plain" / "scripts" / "run.sh").string()},
                       {"tools.also.py", scripts + "/also.py"},
                       {"tools.keep.sh", scripts + "/keep.sh"}}));
  const agent_proto::Sandbox declared{{}, {}, {}, {"sh"}, {"HOME"}};
  EXPECT_EQ(script_tools::script_tool_manifest(skills_.server(), "tools.keep.sh"), declared);
  EXPECT_EQ(script_tools::script_tool_manifest(skills_.server(), "tools.also.py"), declared);
  // "plain" declares no capabilities, so its tool has no manifest.
  EXPECT_EQ(script_tools::script_tool_manifest(skills_.server(), "plain.run.sh"), std::nullopt);
  // The table holds one entry for each of the two tools of "tools".
  EXPECT_EQ(skills_.server().script_tool_manifests().size(), 2U);
}

// Evicting pdf drops pdf.extract.tool.py, whose skill part is pdf despite its further dots, and
// leaves pdfx.run.py, whose name starts with "pdf" but not with "pdf.".
TEST_F(SkillMethodsTest, DroppingASkillsToolsKeepsASkillWithALongerName) {
  skills_.add({"pdf", body_of(60), std::nullopt, {{"extract.tool.py", "print(1)\n"}}});
  skills_.add({"pdfx", body_of(1), std::nullopt, {{"run.py", "print(1)\n"}}});
  skills_.add({"big", body_of(60), std::nullopt, {}});
  // pdf (60 tokens) plus pdfx (1 token) is 61. Loading big (60 tokens) makes 121, which is over
  // 100, so the oldest skill, pdf, is evicted and 61 remains.
  skills_.start(with_budget(100));
  load_all({"pdf", "pdfx"});
  ASSERT_TRUE(has_tool("pdf.extract.tool.py"));
  load_all({"big"});
  EXPECT_FALSE(has_tool("pdf.extract.tool.py"));
  EXPECT_TRUE(has_tool("pdfx.run.py"));
  EXPECT_EQ(skills_.server().skill_activations().list(), (std::vector<std::string>{"pdfx", "big"}));
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"big", true}, {"pdf", false}, {"pdfx", true}}));
}

// A SKILL.md of 1 MiB and one byte is never loaded: a directory holding one registers no skill,
// and a registered skill whose file has grown that large fails to activate, naming the file and
// the limit, with nothing recorded.
TEST_F(SkillMethodsTest, RefusesASkillFileOverOneMebibyte) {
  const std::string header = "---\nname: grown\ndescription: Use when testing grown\n---\n";
  const fs::path grown = skills_.add({"grown", "", std::nullopt, {{"run.sh", "#!/bin/sh\n"}}});
  const fs::path large = skills_.add({"large", "", std::nullopt, {}});
  const std::string large_header = "---\nname: large\ndescription: Use when testing large\n---\n";
  agent_sessions::test_support::write_file(large / "SKILL.md",
                                           large_header + std::string(1048577 - large_header.size(), 'x'));
  ASSERT_EQ(fs::file_size(large / "SKILL.md"), 1048577U);
  skills_.start();
  // "large" was written before the scan and is never registered; "grown" is still small at that
  // point.
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"grown", false}}));

  // The file grows only after registration, so the check happens when the skill is activated.
  agent_sessions::test_support::write_file(grown / "SKILL.md", header + std::string(1048577 - header.size(), 'x'));
  const ResponseMsg refused = load("grown");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, FrameworkErrorCode::SkillLoadError);
  EXPECT_EQ(refused.error->message, "Failed to activate skill 'grown': Failed to load skill 'grown': " +
                                        (grown / "SKILL.md").string() + " is larger than 1048576 bytes");
  EXPECT_TRUE(skills_.server().skill_activations().list().empty());
  // A refused activation registers none of the skill's scripts as tools.
  EXPECT_FALSE(has_tool("grown.run.sh"));
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"grown", false}}));
}

}  // namespace
}  // namespace agent_runtime::server::skill_requests_test
