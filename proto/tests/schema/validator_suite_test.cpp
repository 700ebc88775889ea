// The official JSON-Schema test suite, read from the machine at test time: the required tests of
// draft-07 (the Debian package json-schema-test-suite, and a newer copy in the shared test data)
// and of draft 2020-12. A copy that is not on the machine is skipped with a message.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema {
namespace {

// One copy of the suite to run: name labels the test instance and the printed lines, and draft is
// passed to compile for schemas that name no dialect.
struct SuiteCopy {
  std::string_view name;
  std::string_view directory;
  Draft draft;
};

// Built once as a function-local static; each entry becomes one instance of the parameterized test
// below, so a missing directory skips only that instance.
const std::vector<SuiteCopy>& suite_copies() {
  static const std::vector<SuiteCopy> copies = {
      {"Draft7Debian", "/usr/share/json-schema-test-suite/tests/draft7", Draft::draft7},
      {"Draft7", "/work/shared/testdata/json-schema-test-suite/tests/draft7", Draft::draft7},
      {"Draft202012", "/work/shared/testdata/json-schema-test-suite/tests/draft2020-12", Draft::draft2020_12},
  };
  return copies;
}

// Groups whose schema needs a document other than itself: a remote schema or the draft's
// meta-schema. Schemas are never fetched, so these schemas do not compile; the driver checks
// that they fail for exactly that reason.
struct Skipped {
  // File name only, as compared with the filename of each iterated path.
  std::string_view file;
  // The group's "description" text, matched exactly.
  std::string_view group;
  std::string_view reason;
};

const std::vector<Skipped>& skipped_groups() {
  static const std::vector<Skipped> skipped = {
      {"definitions.json", "invalid definition", "needs the draft's meta-schema"},
      {"definitions.json", "valid definition", "needs the draft's meta-schema"},
      {"definitions.json", "validate definition against metaschema", "needs the draft's meta-schema"},
      {"defs.json", "validate definition against metaschema", "needs the draft's meta-schema"},
      {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $defs first", "needs a document from the suite's remotes"},
      {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $ref first", "needs a document from the suite's remotes"},
      {"dynamicRef.json", "$ref to $dynamicRef finds detached $dynamicAnchor", "needs a document from the suite's remotes"},
      {"dynamicRef.json", "strict-tree schema, guards against misspelled properties", "needs a document from the suite's remotes"},
      {"dynamicRef.json", "tests for implementation dynamic anchor and reference link", "needs a document from the suite's remotes"},
      {"ref.json", "remote ref, containing refs itself", "needs the draft's meta-schema"},
      {"refRemote.json", "$ref to $ref finds detached $anchor", "needs a document from the suite's remotes"},
      {"refRemote.json", "$ref to $ref finds location-independent $id", "needs a document from the suite's remotes"},
      {"refRemote.json", "Location-independent identifier in remote ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "anchor within remote ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "base URI change", "needs a document from the suite's remotes"},
      {"refRemote.json", "base URI change - change folder", "needs a document from the suite's remotes"},
      {"refRemote.json", "base URI change - change folder in subschema", "needs a document from the suite's remotes"},
      {"refRemote.json", "fragment within remote ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "ref within remote ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote HTTP ref with different $id", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote HTTP ref with different URN $id", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote HTTP ref with nested absolute ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote ref", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote ref with ref to definitions", "needs a document from the suite's remotes"},
      {"refRemote.json", "remote ref with ref to defs", "needs a document from the suite's remotes"},
      {"refRemote.json", "retrieved nested refs resolve relative to their URI not $id", "needs a document from the suite's remotes"},
      {"refRemote.json", "root ref in remote ref", "needs a document from the suite's remotes"},
      {"vocabulary.json", "ignore unrecognized optional vocabulary", "needs a custom meta-schema from the suite's remotes"},
      {"vocabulary.json", "schema that uses custom metaschema with with no validation vocabulary", "needs a custom meta-schema from the suite's remotes"},
  };
  return skipped;
}

// Linear scan that needs both the file name and the description to match. The list has no draft
// field, so an entry applies to every copy. Returns a pointer into the static list, or null when
// the group is not listed.
const Skipped* find_skipped(std::string_view file, std::string_view group) {
  for (const auto& entry : skipped_groups()) {
    if (entry.file == file && entry.group == group) return &entry;
  }
  return nullptr;
}

// Reads the whole file in binary mode so the text reaches the parser byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ValidatorSuiteTest : public testing::TestWithParam<SuiteCopy> {};

TEST_P(ValidatorSuiteTest, PassesEveryRequiredTest) {
  const SuiteCopy& copy = GetParam();
  const std::filesystem::path directory(copy.directory);
  // GTEST_SKIP returns from the test body, so nothing below runs for a missing copy.
  if (!std::filesystem::is_directory(directory)) {
    GTEST_SKIP() << "the test suite is not on this machine: " << copy.directory;
  }
  std::vector<std::filesystem::path> files;
  // Only regular .json files directly in the directory are taken; subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // directory_iterator order is unspecified; sorting fixes the order of files and of the printed
  // lines.
  std::sort(files.begin(), files.end());

  std::size_t passed = 0;
  std::size_t skipped = 0;
  for (const auto& file : files) {
    const std::string file_name = file.filename().string();
    const std::string text = read_file(file);
    auto groups = json::parse(text);
    // A file that does not parse ends this copy's test, since ASSERT returns from the test body.
    ASSERT_TRUE(groups.has_value()) << file_name << ": " << groups.error().text();
    for (const auto& group : *groups) {
      const std::string description = group.at("description").get<std::string>();
      SCOPED_TRACE(file_name + " | " + description);
      // Compiled before the skip check so that a listed group is still verified to fail for the
      // expected reason.
      auto validator = Validator::compile(group.at("schema"), copy.draft);
      if (const Skipped* skip = find_skipped(file_name, description)) {
        if (validator) {
          // A listed group that compiles means the list no longer matches the validator.
          ADD_FAILURE() << "listed as needing another document, but compiles";
        } else {
          const std::string& error = validator.error();
          // Accepted reasons are a reference to another document, or a "$schema" naming a dialect
          // the validator does not support.
          EXPECT_TRUE(error.ends_with("names a document outside this schema") ||
                      error.starts_with("unsupported \"$schema\""))
              << error;
        }
        // Counts the group's tests, not the group itself.
        skipped += group.at("tests").size();
        std::cout << "[ SKIPPED  ] " << copy.name << " " << file_name << " | " << description << " ("
                  << group.at("tests").size() << " tests): " << skip->reason << "\n";
        continue;
      }
      // An unlisted group must compile; if it does not, its tests are not run.
      if (!validator) {
        ADD_FAILURE() << "does not compile: " << validator.error();
        continue;
      }
      for (const auto& test : group.at("tests")) {
        SCOPED_TRACE(test.at("description").get<std::string>());
        const bool expected = test.at("valid").get<bool>();
        // Both is_valid and validate run on the same data, so the yes/no path and the
        // error-collecting path must each agree with the expected verdict; a test counts as passed
        // only when both do.
        const bool valid = validator->is_valid(test.at("data"));
        const auto errors = validator->validate(test.at("data"));
        EXPECT_EQ(valid, expected) << "data: " << test.at("data").dump();
        EXPECT_EQ(errors.empty(), expected) << "data: " << test.at("data").dump();
        if (valid == expected && errors.empty() == expected) ++passed;
      }
    }
  }
  // The summary goes to standard output, and the counts are also recorded as properties of the
  // test result, which appear in gtest's XML report.
  std::cout << "[ SUITE    ] " << copy.name << ": " << passed << " passed, " << skipped << " skipped\n";
  RecordProperty("passed", static_cast<int>(passed));
  RecordProperty("skipped", static_cast<int>(skipped));
}

// The name generator gives each instance its copy's name, as in
// Drafts/ValidatorSuiteTest.PassesEveryRequiredTest/Draft7Debian, so names must stay valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Drafts, ValidatorSuiteTest, testing::ValuesIn(suite_copies()),
                         [](const testing::TestParamInfo<SuiteCopy>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent_proto::schema
