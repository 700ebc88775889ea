#pragma once

// Test support for the administrator commands: the built `quelmo` run in a temporary directory
// against a SQLite file there (created by the first command that opens it), with a fixed master
// key, and the test's own store on the same file for what the commands stored.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/storage.hpp"
#include "support/program_runner.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace quelmo::test_support {

// The master key of the runs: 32 bytes of "k" in base64.
inline constexpr std::string_view kMasterKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

// Variables laid over a run's environment; an absent value removes the variable.
using AdminEnv = std::map<std::string, std::optional<std::string>>;

class AdminProgram {
 public:
  AdminProgram() : database_file_(dir_.path() / "admin.db"), url_("sqlite:" + database_file_.string()) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] const std::filesystem::path& database_file() const { return database_file_; }
  [[nodiscard]] const std::string& url() const { return url_; }

  // `quelmo` with `args` as given, in the test's directory, with PATH, HOME and the master key in
  // its environment and `env` laid over them; `input` is its standard input.
  [[nodiscard]] ProgramResult run_as_given(std::vector<std::string> args, const AdminEnv& env = {},
                                           std::optional<std::string> input = std::nullopt) const {
    ProgramRun run;
    run.program = QUELMO_PROGRAM;
    run.args = std::move(args);
    run.environment = minimal_environment();
    run.environment["HOME"] = dir_.path().string();
    run.environment["QUELMO_MASTER_KEY"] = std::string(kMasterKey);
    for (const auto& [name, value] : env) {
      if (value) {
        run.environment[name] = *value;
      } else {
        run.environment.erase(name);
      }
    }
    run.working_directory = dir_.path();
    run.standard_input = std::move(input);
    run.output = output_;
    return run_program(run);
  }

  // `quelmo admin` with `args` and `--database-url` naming the test's database.
  [[nodiscard]] ProgramResult admin(std::vector<std::string> args, const AdminEnv& env = {},
                                    std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), "admin");
    args.push_back("--database-url");
    args.push_back(url_);
    return run_as_given(std::move(args), env, std::move(input));
  }

  // `admin` that must succeed: its standard output.
  [[nodiscard]] std::string ok(std::vector<std::string> args, const AdminEnv& env = {},
                               std::optional<std::string> input = std::nullopt) const {
    const auto result = admin(std::move(args), env, std::move(input));
    EXPECT_EQ(result.status, 0) << result.standard_error;
    return result.standard_output;
  }

  // `admin` that must fail with status 1, printing nothing on standard output: its standard error.
  [[nodiscard]] std::string failed(std::vector<std::string> args, const AdminEnv& env = {},
                                   std::optional<std::string> input = std::nullopt) const {
    const auto result = admin(std::move(args), env, std::move(input));
    EXPECT_EQ(result.status, 1) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    return result.standard_error;
  }

  // Where the runs' standard output goes.
  void set_output(OutputTarget target) { output_ = target; }

  // The test's store on the database, opened at the first call (after a command created it).
  [[nodiscard]] agent_storage::Storage& storage() {
    if (!storage_) {
      auto opened = agent_runtime::test_support::run_task(agent_storage::open(url_, blocking_));
      if (!opened || !opened->has_value()) {
        ADD_FAILURE() << "cannot open " << url_;
        throw std::runtime_error("no store");
      }
      storage_ = std::move(**opened);
    }
    return *storage_;
  }

  // Runs a store operation of the test's own; its value, which must be there.
  template <typename T>
  T stored(agent_storage::StorageResult<T> operation) {
    auto result = agent_runtime::test_support::run_task(std::move(operation));
    if (!result || !result->has_value()) throw std::runtime_error("a store operation of the test failed");
    return std::move(**result);
  }

  [[nodiscard]] std::string default_org() { return stored(storage().default_org_id()); }

  // Every byte of the database's files (the main file and its write-ahead log).
  [[nodiscard]] std::string database_bytes() const {
    std::string bytes;
    for (const auto* suffix : {"", "-wal"}) {
      std::ifstream file(database_file_.string() + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

 private:
  TempDir dir_;
  std::filesystem::path database_file_;
  std::string url_;
  OutputTarget output_ = OutputTarget::captured;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<agent_storage::Storage> storage_;
};

// The one "Error: " line a failed run wrote.
[[nodiscard]] inline std::string error_line(const std::string& standard_error) {
  const auto start = standard_error.rfind("Error: ");
  if (start == std::string::npos) return standard_error;
  std::string line = standard_error.substr(start);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// `time` as the commands' own texts write it: RFC 3339, "+00:00", a fraction only when not zero.
[[nodiscard]] inline std::string plus_zero(agent_proto::time::Timestamp time) {
  return agent_proto::time::format_rfc3339(time, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

// A JSON text the program printed.
[[nodiscard]] inline agent_proto::Json json_of(const std::string& text) {
  auto value = agent_proto::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : agent_proto::Json();
}

}  // namespace quelmo::test_support
