#pragma once

// Test support for `quelmo start`: the built program run in a temporary directory (its socket,
// HOME, approvals ledger and working directory there, the observability listener on a port the
// system chooses), its JSON log records read while it runs, and the checks made from outside
// (the socket accepts, a port is open).

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/lines.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"

namespace quelmo::test_support {

// How long a test waits for one line of the program's log.
inline constexpr std::chrono::seconds kLineWait{60};

// The components `quelmo start` attaches to the database when every store setting is "db", in
// the order it announces them ("{component}: DB ({url})").
inline const std::vector<std::string> kDatabaseComponentsInOrder = {
    "Session storage",      "Budget storage",    "Permissions storage", "Audit storage",
    "Webhook storage",      "Event bus storage", "Schedule storage",    "Conversation storage",
    "HITL storage",
    "Durable DAG runs storage", "API-key store"};

// The environment of a runtime started in `dir`, with `extra` laid over it (an entry whose
// value is absent removes the variable).
inline std::map<std::string, std::string> runtime_environment(
    const std::filesystem::path& dir, const std::map<std::string, std::optional<std::string>>& extra = {}) {
  auto environment = minimal_environment();
  environment["HOME"] = dir.string();
  environment["QUELMO_SOCKET_PATH"] = (dir / "quelmo.sock").string();
  environment["QUELMO_OBSERVABILITY_PORT"] = "0";
  environment["QUELMO_WEBHOOK_PORT"] = "0";
  environment["QUELMO_HITL_LEDGER_PATH"] = "sqlite:" + (dir / "hitl.db").string();
  for (const auto& [name, value] : extra) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  return environment;
}

// Variables laid over the runtime environment; an absent value removes the variable.
using Extra = std::map<std::string, std::optional<std::string>>;

// `quelmo` with `args`, run in `dir` with `environment`.
inline ProgramRun runtime_run(const std::filesystem::path& dir, std::map<std::string, std::string> environment,
                              std::vector<std::string> args = {"start"}) {
  ProgramRun run;
  run.program = QUELMO_PROGRAM;
  run.args = std::move(args);
  run.environment = std::move(environment);
  run.working_directory = dir;
  return run;
}

// The key under which `records_of` keeps a record's line as text.
inline constexpr std::string_view kTextKey = "text";

// A JSON log line as text: its message followed by " name=value" for each of its own fields, in
// the line's order (a text as it is, any other value as JSON); "" for a line that is no record.
inline std::string line_text(const std::string& line) {
  const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!record.is_object()) return "";
  std::string text = record.value("message", std::string());
  for (const auto& [name, value] : record.items()) {
    if (name == "timestamp" || name == "level" || name == "message" || name == "target" || name == "span" ||
        name == "spans") {
      continue;
    }
    if (!text.empty()) text.push_back(' ');
    text.append(name).append("=").append(value.is_string() ? value.get<std::string>() : value.dump());
  }
  return text;
}

// The JSON log records among `lines`; other lines are skipped. Each record also holds its text
// (`line_text`) under `kTextKey`.
inline std::vector<agent_proto::Json> records_of(const std::vector<std::string>& lines) {
  std::vector<agent_proto::Json> records;
  for (const auto& line : lines) {
    auto record = agent_proto::json::parse(line);
    if (record && record->is_object()) {
      (*record)[std::string(kTextKey)] = line_text(line);
      records.push_back(std::move(*record));
    }
  }
  return records;
}

// Whether `record`'s message, or its text, is `wanted`.
inline bool says(const agent_proto::Json& record, std::string_view wanted) {
  return record.value("message", std::string()) == wanted || record.value(std::string(kTextKey), std::string()) == wanted;
}

// The "message" of each record.
inline std::vector<std::string> messages_of(const std::vector<agent_proto::Json>& records) {
  std::vector<std::string> messages;
  for (const auto& record : records) messages.push_back(record.value("message", std::string()));
  return messages;
}

// The first record whose message or text is `message`; a null value when there is none.
inline agent_proto::Json record_of(const std::vector<agent_proto::Json>& records, std::string_view message) {
  for (const auto& record : records) {
    if (says(record, message)) return record;
  }
  return agent_proto::Json();
}

// Reads the program's log until a record with the message or text `message` (included) or the end of the stream;
// the records read. `found` tells which.
inline std::vector<agent_proto::Json> read_until(RunningProgram& program, std::string_view message, bool& found) {
  std::vector<std::string> lines;
  found = false;
  while (auto line = program.read_error_line(kLineWait)) {
    lines.push_back(*line);
    auto record = agent_proto::json::parse(*line);
    if (record && record->is_object() && (record->value("message", std::string()) == message || line_text(*line) == message)) {
      found = true;
      break;
    }
  }
  return records_of(lines);
}

// Whether `expected` appears in `records` in this order, each as a record's message or text,
// other records allowed in between.
inline bool in_order(const std::vector<agent_proto::Json>& records, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const auto& record : records) {
    if (next < expected.size() && says(record, expected[next])) ++next;
  }
  return next == expected.size();
}

// Whether `expected` appears in `messages` in this order, other messages allowed in between.
inline bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const auto& message : messages) {
    if (next < expected.size() && message == expected[next]) ++next;
  }
  return next == expected.size();
}

// Whether something accepts TCP connections on the loopback port `port`.
inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// The port of an "address:port" text; 0 when there is none.
inline std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

// A start that ends with status 1 before readiness: the last line of standard error is the
// error.
struct FailedStart {
  std::string name;
  Extra environment;
  std::vector<std::string> args;
  std::string last_error_line;
};

// Runs `c` in `dir`: status 1, its error last, no readiness and no socket file left behind.
inline void expect_failed_start(const TempDir& dir, const FailedStart& c) {
  const auto result = run_program(runtime_run(dir.path(), runtime_environment(dir.path(), c.environment), c.args));
  EXPECT_EQ(result.status, 1) << result.standard_error;
  const auto lines = lines_of(result.standard_error);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.last_error_line) << result.standard_error;
  const auto messages = messages_of(records_of(lines));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Runtime ready"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "quelmo.sock")));
}

}  // namespace quelmo::test_support
