// `quelmo admin llm` as an operator runs it, on a SQLite file in a temporary directory: the master
// key checked before anything else, the provider key from its option or piped to standard input,
// the inputs refused before the database exists, the endpoint table, block and JSON, a bulk add
// that stops at a taken name, tag filters, rename, remove and rotate, and a provider key that
// appears in no output and no database file.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_program.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace quelmo::test_support {
namespace {

using agent_storage::llm_endpoints::LlmEndpointRecord;

// Renders bytes[from, from + count) as two lowercase hex digits per byte, high nibble first, so a
// byte of 171 (0xab) gives "ab". The caller keeps the range inside the vector.
std::string hex_of(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Builds the fingerprint line of `show` from the first four and last four ciphertext bytes. A
// ciphertext starting 0x01 0x02 0x03 0x04 gives "01020304..." followed by the last four bytes in
// hex. The ciphertext must hold at least four bytes.
std::string fingerprint(const LlmEndpointRecord& endpoint) {
  const auto& ciphertext = endpoint.envelope.ciphertext;
  return hex_of(ciphertext, 0, 4) + "..." + hex_of(ciphertext, ciphertext.size() - 4, 4);
}

// The metadata block `show` prints for `endpoint` with these tags and parameters.
std::string show_block(const LlmEndpointRecord& endpoint, const std::string& tags, const std::string& params) {
  // The expected text is built field by field from the stored record, so the printed block is
  // compared with the store rather than with fixed ids or times. Tags and params are passed in
  // already formatted as `show` prints them.
  return "LLM endpoint\n  id:         " + endpoint.id + "\n  name:       " + endpoint.name + "\n  provider:   " +
         endpoint.provider + "\n  model:      " + endpoint.model + "\n  tags:       " + tags + "\n  params:     " +
         params + "\n  created_at: " + plus_zero(endpoint.created_at) + "\n  updated_at: " +
         plus_zero(endpoint.updated_at) + "\n  fingerprint: " + fingerprint(endpoint) +
         "    (first/last 4 hex of ciphertext; plaintext is never printed)\n";
}

// Column titles of the endpoint table. NAME begins 38 characters into the line, the offset
// names_in uses for every data row.
constexpr std::string_view kTableTitles =
    "ID                                    NAME              PROVIDER        MODEL                         TAGS\n";

class LlmProgramTest : public testing::Test {
 protected:
  // Reads the default organisation's endpoints straight from the store rather than from a
  // command's output. When `tag` is given, only endpoints carrying it are returned.
  std::vector<LlmEndpointRecord> endpoints(std::optional<std::string> tag = std::nullopt) {
    return program_.stored(program_.storage().list_llm_endpoints(program_.default_org(), std::move(tag)));
  }
  // Fetches one endpoint of the default organisation by name from the store, for checks on its
  // sealed credential.
  LlmEndpointRecord endpoint(const std::string& name) {
    return program_.stored(program_.storage().get_llm_endpoint(program_.default_org(), name));
  }
  // The names of the endpoints an `llm` table lists, in its order.
  static std::vector<std::string> names_in(const std::string& table) {
    std::vector<std::string> names;
    // Scanning starts after the first line feed, which skips the title line. Each following row
    // yields the text from column 38 up to the next blank, so a row "<id>  both   ..." gives
    // "both". A name therefore ends at its first blank.
    std::size_t line = table.find('\n');
    // The `line + 1 < table.size()` test stops at the table's final line feed, so no empty row is
    // read past the end.
    while (line != std::string::npos && line + 1 < table.size()) {
      const std::size_t name_start = line + 1 + 38;
      names.push_back(table.substr(name_start, table.find(' ', name_start) - name_start));
      line = table.find('\n', line + 1);
    }
    return names;
  }

  AdminProgram program_;
};

// The master key is loaded first, for every `llm` command, the read-only ones included.
TEST_F(LlmProgramTest, EveryCommandNeedsAUsableMasterKey) {
  // This is the shared start of the message; each case appends the underlying loader error and the
  // closing parenthesis.
  const std::string head =
      "Error: failed to load QUELMO_MASTER_KEY, set it to a base64 32-byte key before running `quelmo admin llm "
      "\u2026` (underlying error: ";
  struct Case {
    std::string name;
    std::optional<std::string> master_key;
    std::string error;
  };
  // The three cases are an unset variable (nullopt), text that is not base64, and base64 that the
  // loader rejects for its length. Each must fail with its own error kind.
  const std::vector<Case> cases = {
      {"Unset", std::nullopt, head + "KekMissing: QUELMO_MASTER_KEY env var is not set)"},
      {"NotBase64", "not base64!", head + "KekMalformed: KEK is not valid base64)"},
      {"ThirtyOneBytes", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2traw==",
       head + "KekWrongLength: KEK must decode to 32 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `list` only reads, and `remove` names an endpoint that never exists. Yet both fail on the
    // master key, before any lookup could report NotFound.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"llm", "list"}, std::vector<std::string>{"llm", "remove", "x"}}) {
      EXPECT_EQ(error_line(program_.failed(args, {{"QUELMO_MASTER_KEY", c.master_key}})), c.error);
    }
  }
  // After all six failed runs the database file still does not exist, so the key is checked before
  // the store is opened.
  EXPECT_FALSE(std::filesystem::exists(program_.database_file()));
}

TEST_F(LlmProgramTest, ThePipedKeyLosesOnlyItsLineEnd) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t key_bytes;
  };
  // Only the line terminator is removed: "sk\r\n" keeps 2 bytes, and "  sk key \n" keeps all 9,
  // blanks included. Input without a line end is taken whole, only the first of several lines is
  // read, and 65536 bytes is the longest line accepted.
  const std::vector<Case> cases = {
      {"CarriageReturnAndLineFeed", "sk\r\n", 2},
      {"BlanksKept", "  sk key \n", 9},
      {"NoLineEnd", "sk-0123", 7},
      {"OnlyTheFirstLine", "first\nsecond\n", 5},
      {"LongestLine", std::string(65536, 'k') + "\n", 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The printed output is discarded; only the stored ciphertext length is checked.
    static_cast<void>(program_.ok({"llm", "add", "--name", c.name, "--provider", "p", "--model", "m", "--key-stdin"},
                                  {}, c.input));
    // The sealed credential is the key and a 16-byte tag.
    EXPECT_EQ(endpoint(c.name).envelope.ciphertext.size(), c.key_bytes + 16);
  }
  // A key given with --key is not trimmed either: " k " stays 3 bytes, so its ciphertext is 19
  // bytes.
  static_cast<void>(program_.ok({"llm", "add", "--name", "inline", "--provider", "p", "--model", "m", "--key", " k "}));
  EXPECT_EQ(endpoint("inline").envelope.ciphertext.size(), 3u + 16);
}

// The key, the default parameters and the model list are read before the database is opened: a
// refused one leaves no database file behind.
TEST_F(LlmProgramTest, RefusedInputsLeaveNoDatabase) {
  const std::vector<std::string> add = {"llm", "add", "--name", "a", "--provider", "p", "--model", "m"};
  // Copies the base arguments and appends the extra options, so each case gets its own vector.
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string error;
  };
  // A stdin key left empty after removing its line ends is refused, and "\r\r\n" counts as empty.
  // The 65537-byte line is one past the longest accepted. Rotate without any new key, model lists
  // with no usable or a malformed entry, and an unknown format are refused the same way.
  const std::vector<Case> cases = {
      {"LoneLineFeed", with(add, {"--key-stdin"}), "\n", "Error: empty --key-stdin input"},
      {"OnlyLineEnds", with(add, {"--key-stdin"}), "\r\r\n", "Error: empty --key-stdin input"},
      {"NoInput", with(add, {"--key-stdin"}), "", "Error: empty --key-stdin input"},
      {"LineTooLong", with(add, {"--key-stdin"}), std::string(65537, 'k') + "\n",
       "Error: failed to read --key-stdin: input line is too long"},
      {"NotUtf8", with(add, {"--key-stdin"}), "s\xffk\n", "Error: failed to read --key-stdin: input is not valid UTF-8"},
      {"BothKeys", with(add, {"--key", "k", "--key-stdin"}), "k\n",
       "Error: pass exactly one of --key <plaintext> or --key-stdin"},
      {"NoKey", add, std::nullopt, "Error: provide --key <plaintext> or --key-stdin"},
      {"RotateWithoutKey", {"llm", "rotate"}, std::nullopt, "Error: provide --new-key <plaintext> or --new-key-stdin"},
      {"RotateEmptyLine", {"llm", "rotate", "--new-key-stdin"}, "\r\n", "Error: empty --new-key-stdin input"},
      {"ParamsNotJson", with(add, {"--key", "k", "--default-params", "{temperature:1}"}), std::nullopt,
       "Error: --default-params is not valid JSON: key must be a string at line 1 column 2"},
      {"ParamsNotAnObject", with(add, {"--key", "k", "--default-params", "[0.3]"}), std::nullopt,
       "Error: --default-params must be a JSON object"},
      {"ModelsEmpty", {"llm", "add-bulk", "--provider", "p", "--key", "k", "--models", " , ,"}, std::nullopt,
       "Error: --models must contain at least one 'name=model' entry"},
      {"ModelWithoutEquals", {"llm", "add-bulk", "--provider", "p", "--key", "k", "--models", "a=m, b "}, std::nullopt,
       "Error: --models entry 'b' must be 'name=model/path'"},
      {"ModelEmpty", {"llm", "add-bulk", "--provider", "p", "--key", "k", "--models", " x = "}, std::nullopt,
       "Error: --models entry 'x =' has empty name or model"},
      {"BadFormat", with(add, {"--key", "k", "--format", "yaml"}), std::nullopt,
       "Error: unknown --format 'yaml' (expected 'text' or 'json')"},
      {"RotateBadFormat", {"llm", "rotate", "--provider", "none", "--new-key", "k", "--format", "yaml"}, std::nullopt,
       "Error: unknown --format 'yaml' (expected 'text' or 'json')"},
  };
  // All cases run against one program, so a case that created the file would also fail every later
  // file check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_line(program_.failed(c.args, {}, c.input)), c.error);
    EXPECT_FALSE(std::filesystem::exists(program_.database_file()));
  }
}

TEST_F(LlmProgramTest, AddBulkKeepsWhatItStoredBeforeATakenName) {
  // Endpoint b exists beforehand, so the bulk add collides on its second entry.
  static_cast<void>(program_.ok({"llm", "add", "--name", "b", "--provider", "p", "--model", "m", "--key", "k"}));
  // Entries are trimmed, the empty middle entry is skipped, and entries are created in order. So a
  // is stored, then b hits the existing name and the command stops with the store's Conflict.
  EXPECT_EQ(error_line(program_.failed({"llm", "add-bulk", "--provider", "openai", "--key", "k", "--tag", "bulk",
                                        "--models", " a = gpt-x , , b=org/model=rev2"})),
            "Error: create_llm_endpoint: Conflict: llm endpoint name already exists in this org");
  // Listing follows creation order, so the earlier b is stored[0] and the bulk-added a is
  // stored[1], carrying the bulk tag.
  const auto stored = endpoints();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].name, "a");
  EXPECT_EQ(stored[1].model, "gpt-x");
  EXPECT_EQ(stored[1].tags, std::vector<std::string>{"bulk"});

  // An entry splits at its first '=', so "c=org/model=rev2" gives name c and model
  // "org/model=rev2".
  const std::string added = program_.ok(
      {"llm", "add-bulk", "--provider", "openai", "--key", "k", "--models", "c=org/model=rev2,d=m2"});
  const auto all = endpoints();
  ASSERT_EQ(all.size(), 4u);
  // The printed table holds only the endpoints this run added, with ids taken from the store. With
  // no --tag, the TAGS column shows "-".
  EXPECT_EQ(added, std::string(kTableTitles) + all[2].id + "  c                 openai          org/model=rev2                -\n" +
                       all[3].id + "  d                 openai          m2                            -\n");
  // Each endpoint has a seal of its own.
  EXPECT_NE(all[2].envelope, all[3].envelope);
}

TEST_F(LlmProgramTest, ListsByExactTag) {
  // Each tag is its own --tag option, so "x,y" is one tag containing a comma, not two tags.
  const auto add = [&](const std::string& name, const std::vector<std::string>& tags) {
    std::vector<std::string> args = {"llm", "add", "--name", name, "--provider", "p", "--model", "m", "--key", "k"};
    for (const auto& tag : tags) args.insert(args.end(), {"--tag", tag});
    static_cast<void>(program_.ok(args));
  };
  add("comma", {"x,y"});
  add("both", {"x", "y"});
  add("longer", {"xy"});
  add("none", {});
  struct Case {
    std::string tag;
    std::vector<std::string> names;
  };
  // A filter matches a whole tag exactly and case-sensitively. "x" finds only both, not longer's
  // "xy" or comma's "x,y"; "x,y" finds only comma; "X" finds nothing.
  const std::vector<Case> cases = {
      {"x", {"both"}}, {"x,y", {"comma"}}, {"y", {"both"}}, {"X", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string table = program_.ok({"llm", "list", "--tag", c.tag});
    if (c.names.empty()) {
      // An empty result prints the no-endpoints sentence instead of a header-only table.
      EXPECT_EQ(table, "No LLM endpoints configured.\n");
    } else {
      EXPECT_EQ(names_in(table), c.names);
    }
  }
  const std::string all = program_.ok({"llm", "list"});
  // The unfiltered listing keeps creation order.
  EXPECT_EQ(names_in(all), (std::vector<std::string>{"comma", "both", "longer", "none"}));
  // The comma tag is printed as given, and an endpoint without tags shows "-" as its last column.
  EXPECT_NE(all.find("  x,y\n"), std::string::npos);
  EXPECT_NE(all.find("  -\n"), std::string::npos);
}

TEST_F(LlmProgramTest, ShowsOneEndpointAsABlockAndAsJson) {
  static_cast<void>(program_.ok({"llm", "add", "--name", "plain", "--provider", "openai", "--model", "gpt", "--key", "sk"}));
  static_cast<void>(program_.ok({"llm", "add", "--name", "tuned", "--provider", "openai", "--model", "gpt", "--key",
                                 "sk", "--tag", "fast", "--tag", "cheap", "--default-params",
                                 R"({"top_p": 1, "temperature": 0.3})"}));
  const auto plain = endpoint("plain");
  const auto tuned = endpoint("tuned");
  // plain has no tags and no default params, which print as "-" and "{}".
  EXPECT_EQ(program_.ok({"llm", "show", "plain"}), show_block(plain, "-", "{}"));
  // Tags keep their given order. The default params come back as compact JSON with temperature
  // before top_p, the reverse of the input.
  EXPECT_EQ(program_.ok({"llm", "show", "tuned"}), show_block(tuned, "fast, cheap", R"({"temperature":0.3,"top_p":1})"));
  // Two seals of one key share nothing.
  EXPECT_NE(fingerprint(plain), fingerprint(tuned));

  const auto shown = program_.ok({"llm", "show", "tuned", "--format", "json"});
  const auto value = json_of(shown);
  EXPECT_EQ(value.at("id"), tuned.id);
  // created_at in JSON matches format_rfc3339 with a Z suffix and a fraction only when it is
  // non-zero.
  EXPECT_EQ(value.at("created_at"),
            agent_proto::time::format_rfc3339(tuned.created_at, agent_proto::time::Fraction::when_nonzero,
                                              agent_proto::time::UtcMark::z));
  // The ciphertext is emitted as a JSON array of byte values; its length and first element are
  // compared with the store.
  EXPECT_EQ(value.at("envelope").at("ciphertext").size(), tuned.envelope.ciphertext.size());
  EXPECT_EQ(value.at("envelope").at("ciphertext")[0], tuned.envelope.ciphertext[0]);
  std::vector<std::size_t> positions;
  // find gives each member's first position in the text. Sorting those positions pins the member
  // order, nested envelope and default_params members included.
  for (const auto* member : {"\"id\"", "\"org_id\"", "\"name\"", "\"provider\"", "\"model\"", "\"envelope\"",
                             "\"nonce\"", "\"ciphertext\"", "\"wrapped_dek_nonce\"", "\"wrapped_dek\"", "\"tags\"",
                             "\"default_params\"", "\"temperature\"", "\"top_p\"", "\"created_at\"", "\"updated_at\""}) {
    positions.push_back(shown.find(member));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << shown;
  // updated_at is the last member, so the text ends with its Z, the closing brace and a line feed.
  EXPECT_TRUE(shown.ends_with("Z\"\n}\n"));

  // An unknown name reports the store's NotFound as the command's error line.
  EXPECT_EQ(error_line(program_.failed({"llm", "show", "missing"})),
            "Error: get_llm_endpoint: NotFound: llm endpoint not found");
}

TEST_F(LlmProgramTest, RenamesRemovesAndRotates) {
  // The three endpoints let the rotate filters separate them: a and c share the tag fast, while a
  // and b share the provider openai.
  for (const auto& [name, provider, tag] : std::vector<std::array<std::string, 3>>{
           {"a", "openai", "fast"}, {"b", "openai", "slow"}, {"c", "anthropic", "fast"}}) {
    static_cast<void>(program_.ok(
        {"llm", "add", "--name", name, "--provider", provider, "--model", "m", "--key", "old", "--tag", tag}));
  }
  EXPECT_EQ(program_.ok({"llm", "rename", "--from", "a", "--to", "a2"}), "Renamed 'a' \u2192 'a2'.\n");
  EXPECT_EQ(error_line(program_.failed({"llm", "rename", "--from", "a2", "--to", "b"})),
            "Error: rename_llm_endpoint: Conflict: llm endpoint name already exists in this org");
  // After the rename, a no longer exists, so renaming it again is NotFound rather than a conflict.
  EXPECT_EQ(error_line(program_.failed({"llm", "rename", "--from", "a", "--to", "z"})),
            "Error: rename_llm_endpoint: NotFound: llm endpoint not found for rename");

  // This snapshot is taken before any rotation. The loop below pairs entries by position, which
  // relies on rename and rotate keeping the list order.
  const auto before = endpoints();
  // A filter that matches nothing is not an error: the command succeeds and prints a sentence.
  EXPECT_EQ(program_.ok({"llm", "rotate", "--provider", "none", "--new-key", "new"}),
            "No endpoints matched the filter, nothing rotated.\n");
  // Tag and provider filters combine: only a2 is fast and openai, c is fast but anthropic, and b
  // is openai but slow. The table shows the renamed endpoint under its current name.
  EXPECT_EQ(program_.ok({"llm", "rotate", "--tag", "fast", "--provider", "openai", "--new-key-stdin"}, {}, "new\n"),
            std::string(kTableTitles) + before[0].id + "  a2                openai          m                             fast\n");
  // With no filter every endpoint is rotated, and the JSON output is an array with one element per
  // rotated endpoint.
  const auto rotated_all = json_of(program_.ok({"llm", "rotate", "--new-key", "newer", "--format", "json"}));
  ASSERT_TRUE(rotated_all.is_array());
  EXPECT_EQ(rotated_all.size(), 3u);
  const auto after = endpoints();
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].name);
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_NE(after[i].envelope, before[i].envelope);
    // "newer" is 5 bytes, so each new ciphertext is 21 bytes. Ids stay the same while every
    // envelope is replaced.
    EXPECT_EQ(after[i].envelope.ciphertext.size(), 5u + 16);
  }

  EXPECT_EQ(program_.ok({"llm", "remove", "b"}), "LLM endpoint 'b' removed.\n");
  // A second remove of the same name is NotFound.
  EXPECT_EQ(error_line(program_.failed({"llm", "remove", "b"})),
            "Error: remove_llm_endpoint: NotFound: llm endpoint not found for remove");
  EXPECT_EQ(names_in(program_.ok({"llm", "list"})), (std::vector<std::string>{"a2", "c"}));
}

TEST_F(LlmProgramTest, TheProviderKeyAppearsInNoOutputAndNoDatabaseFile) {
  // Two distinct secrets are used, one added and one rotated in, so both the original and the
  // replacement key are searched for.
  const std::string key = "sk-provider-7f3a9c2e1d";
  const std::string other = "sk-rotated-55aa11bb";
  std::string everything;
  // Requires every command to succeed and gathers its standard output and error for one search at
  // the end.
  const auto keep = [&](const ProgramResult& result) {
    EXPECT_EQ(result.status, 0) << result.standard_error;
    everything += result.standard_output + result.standard_error;
  };
  keep(program_.admin({"llm", "add", "--name", "a", "--provider", "p", "--model", "m", "--key", key}));
  // The bulk add reads the same key from standard input, covering the piped path as well as the
  // option.
  keep(program_.admin({"llm", "add-bulk", "--provider", "p", "--key-stdin", "--models", "b=m,c=m"}, {}, key + "\n"));
  keep(program_.admin({"llm", "list", "--format", "json"}));
  keep(program_.admin({"llm", "show", "a", "--format", "json"}));
  // rotate runs with SPDLOG_LEVEL set to trace, so even the most verbose logging must not contain
  // the new key.
  keep(program_.admin({"llm", "rotate", "--new-key-stdin", "--format", "json"}, {{"SPDLOG_LEVEL", "trace"}}, other + "\n"));
  keep(program_.admin({"llm", "list"}));
  for (const auto& secret : {key, other}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(everything.find(secret), std::string::npos);
    EXPECT_EQ(program_.database_bytes().find(secret), std::string::npos);
  }
  // The JSON outputs do include the sealed envelope, so the missing keys are not explained by
  // output that omits the credential fields.
  EXPECT_NE(everything.find("\"wrapped_dek\": ["), std::string::npos);
}

}  // namespace
}  // namespace quelmo::test_support
