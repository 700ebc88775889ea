/*
 * These tests cover how the orchestrator's system prompt is read and assembled. The fixed texts
 * must keep their byte lengths and stay on one line. read_system_prompt must return inline text
 * and configuration files byte for byte, and must refuse unreadable files and any file that comes
 * from a declaration. assemble_system_prompt must join preamble, prompt and registry snapshot
 * without trimming. Every read goes through read_prompt, which runs the coroutine to completion on
 * a one-thread BlockingPool. The last test compares the whole prompt for two workers and a team
 * against a golden string, so any change to the fixed texts or the snapshot format must also
 * update that string.
 */
#include "agent_runtime/orchestrator/system_prompt.hpp"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/orchestrator/registry_snapshot.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "registry/declarations.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::Json;
using agent_providers::test_support::json_from;
using agent_sessions::test_support::TempDir;
using agent_sessions::test_support::write_file;

using PromptResult = std::expected<std::string, agent_proto::FrameworkError>;

// Runs read_system_prompt for the orchestrator "planner" on a fresh one-thread pool and waits for
// it. If run_task yields nothing, the task did not finish, and that becomes a FrameworkError with
// its own text, so callers see only one result type.
PromptResult read_prompt(SystemPromptSource source) {
  agent_async::BlockingPool pool(1);
  // The name "planner" is passed here and shows up again in the error message and details checked
  // in the refusal test.
  auto result = test_support::run_task(read_system_prompt(std::move(source), "planner", pool));
  if (!result) return std::unexpected(agent_proto::FrameworkError({}, "the read did not finish"));
  return std::move(*result);
}

// The counts are byte sizes of the string_views, so any edit to the constants, even one space,
// fails here. The find check keeps each text on one line, so the only newlines in an assembled
// prompt are the separators that assemble_system_prompt adds.
TEST(SystemPromptTest, FixedTextsHaveTheirByteLengths) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"Preamble", kOrchestratorPreamble, 563},
      {"DefaultPrompt", kDefaultOrchestratorPrompt, 224},
      {"ToolDescription", kSubmitDagDescription, 296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(c.text.find('\n'), std::string_view::npos);
  }
}

// Nothing is trimmed or normalised: the spaces and newlines around inline text and around a
// configured file's content come back unchanged. An empty inline text or an empty file is a valid
// empty prompt, not an error.
TEST(SystemPromptTest, InlineTextsAndOperatorFilesAreReadAsTheyAre) {
  TempDir dir;
  const std::string file = (dir.path() / "prompt.txt").string();
  // The content starts with two spaces and ends with two newlines, so that stripping at either end
  // would show in the comparison.
  write_file(file, "  Plan with care.\n\n");
  const std::string empty = (dir.path() / "empty.txt").string();
  write_file(empty, "");
  struct Case {
    std::string_view name;
    SystemPromptSource source;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"InlineText", Inline{" as given \n"}, " as given \n"},
      {"InlineEmpty", Inline{""}, ""},
      {"ConfiguredFileUntrimmed", Path{file, PromptFileOrigin::configuration}, "  Plan with care.\n\n"},
      {"ConfiguredEmptyFile", Path{empty, PromptFileOrigin::configuration}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptResult prompt = read_prompt(c.source);
    // ASSERT ends the test before *prompt could be read from an error; the error text is printed
    // to explain the failure.
    ASSERT_TRUE(prompt.has_value()) << prompt.error().text();
    EXPECT_EQ(*prompt, c.text);
  }
}

// Every refusal carries the same code, message and retryable=false, and only details.io_error and
// details.path tell the cases apart. A declaration-origin path is refused before any file access,
// so the answer is the same whether or not the declared file exists.
TEST(SystemPromptTest, UnreadableAndDeclaredFilesAreRefused) {
  TempDir dir;
  const std::string declared = (dir.path() / "declared.txt").string();
  write_file(declared, "an extension must not choose this file");
  const std::string latin1 = (dir.path() / "latin1.txt").string();
  // These bytes are not valid UTF-8, and the reader must reject them with the decoding error
  // below.
  write_file(latin1, "caf\xe9");
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading blocks until a writer appears, so for this case to finish the
  // reader must check the file type and answer "not a regular file" without reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir.path() / "missing.txt").string();
  // The temporary directory itself serves as the directory case.
  const std::string directory = dir.path().string();
  struct Case {
    std::string_view name;
    SystemPromptSource source;
    std::string path;
    std::string_view io_error;
  };
  const std::vector<Case> cases = {
      {"Missing", Path{missing, PromptFileOrigin::configuration}, missing, "No such file or directory"},
      {"Directory", Path{directory, PromptFileOrigin::configuration}, directory, "Is a directory"},
      {"NotUtf8", Path{latin1, PromptFileOrigin::configuration}, latin1, "stream did not contain valid UTF-8"},
      {"Fifo", Path{fifo, PromptFileOrigin::configuration}, fifo, "not a regular file"},
      {"DeclaredFileIsNeverRead", Path{declared, PromptFileOrigin::declaration}, declared,
       "prompt files are read only from the runtime configuration"},
      {"DeclaredMissingFileGivesTheSameAnswer", Path{missing, PromptFileOrigin::declaration}, missing,
       "prompt files are read only from the runtime configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptResult prompt = read_prompt(c.source);
    ASSERT_FALSE(prompt.has_value());
    const agent_proto::FrameworkError& error = prompt.error();
    EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
    EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: system prompt file not readable");
    ASSERT_TRUE(error.details.has_value());
    // details holds exactly four keys; path is the path as given, and io_error is the text of the
    // underlying cause.
    EXPECT_EQ(*error.details, (Json{{"io_error", std::string(c.io_error)},
                                    {"orchestrator", "planner"},
                                    {"path", c.path},
                                    {"reason", "system prompt file not readable"}}));
    EXPECT_FALSE(error.retryable);
  }
}

// The expectation shows the layout: preamble, two newlines, the prompt as given, two newlines,
// "Available capabilities:" on its own line, then the snapshot pretty-printed with a two-space
// indent. Because " Prompt \n" ends in a newline, three newlines run together before the heading.
TEST(SystemPromptTest, AssemblyJoinsThePartsWithoutTrimming) {
  const Json empty_snapshot{{"teams", Json::array()}, {"workers", Json::array()}};
  EXPECT_EQ(assemble_system_prompt("Preamble.", " Prompt \n", empty_snapshot),
            "Preamble.\n\n Prompt \n\n\nAvailable capabilities:\n{\n  \"teams\": [],\n  \"workers\": []\n}");
  // With both texts empty the separators remain, which gives four leading newlines, and an empty
  // object prints as {} with no inner lines.
  EXPECT_EQ(assemble_system_prompt("", "", Json::object()), "\n\n\n\nAvailable capabilities:\n{}");
}

// Registers one extension with workers summarise and fetch and a team digest. The golden output
// lists fetch before summarise although summarise was declared first, sorts object keys
// alphabetically, shows the team with empty object schemas and keeps numbers such as 2048, 0.5 and
// 1e20 as written.
TEST(SystemPromptTest, GoldenPromptOfTwoWorkersAndATeam) {
  using namespace registry::test_declarations;
  registry::Registry registry;
  agent_proto::Capabilities capabilities;
  auto summarise =
      worker("summarise", json_from(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"),
             json_from(R"({"type":"object","properties":{"summary":{"type":"string"}}})"));
  summarise.description = "Summarises a text.";
  auto fetch =
      worker("fetch", json_from(R"({"type":"object","properties":{"url":{"type":"string","maxLength":2048}}})"),
             json_from(R"({"type":"object","properties":{"score":{"type":"number","minimum":0.5,"maximum":1e20}}})"));
  fetch.description = "Fetches a page.";
  capabilities.workers = {summarise, fetch};
  auto digest = team("digest", {"fetch", "summarise"});
  digest.description = "Fetches pages and summarises them.";
  capabilities.teams = {digest};
  // Registration must succeed, or the snapshot would lack these entries and the golden comparison
  // would fail for an unrelated reason.
  ASSERT_TRUE(register_extension(registry, "h-1", "pages", capabilities).has_value());

  const std::string prompt =
      assemble_system_prompt(kOrchestratorPreamble, kDefaultOrchestratorPrompt, format_registry_snapshot(registry));
  const std::string golden =
      "You are an orchestrator running inside the Quelmo runtime. Your job is to choose which registered workers (or "
      "a registered team target) should run for the user's input, then call the `submit_dag` tool exactly once with "
      "the chosen submission. Do not write a free-text response. Pick `workers` (a non-empty array of registered "
      "worker names) OR `target` (a single registered worker or team name), never both. Set `input` to the value to "
      "feed the DAG. The available workers and teams (with their input/output schemas and descriptions) are listed "
      "in the section below.\n"
      "\n"
      "Pick the smallest set of workers (or a single team target) that satisfies the user's request. Prefer a "
      "`target` over a `workers` array when a registered team already composes the steps. Always call `submit_dag` "
      "exactly once.\n"
      "\n"
      "Available capabilities:\n"
      R"({
  "teams": [
    {
      "description": "Fetches pages and summarises them.",
      "input_schema": {
        "properties": {},
        "type": "object"
      },
      "name": "digest",
      "output_schema": {
        "properties": {},
        "type": "object"
      }
    }
  ],
  "workers": [
    {
      "description": "Fetches a page.",
      "input_schema": {
        "properties": {
          "url": {
            "maxLength": 2048,
            "type": "string"
          }
        },
        "type": "object"
      },
      "name": "fetch",
      "output_schema": {
        "properties": {
          "score": {
            "maximum": 1e20,
            "minimum": 0.5,
            "type": "number"
          }
        },
        "type": "object"
      }
    },
    {
      "description": "Summarises a text.",
      "input_schema": {
        "properties": {
          "text": {
            "type": "string"
          }
        },
        "required": [
          "text"
        ],
        "type": "object"
      },
      "name": "summarise",
      "output_schema": {
        "properties": {
          "summary": {
            "type": "string"
          }
        },
        "type": "object"
      }
    }
  ]
})";
  EXPECT_EQ(prompt, golden);
}

}  // namespace
}  // namespace agent_runtime::orchestrator
