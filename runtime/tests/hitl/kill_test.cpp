// Approvals parked by a process that is killed with SIGKILL are recovered by the next start: a
// process parks three calls (two waiting 30 seconds, one a day) in a ledger file named by
// QUELMO_HITL_LEDGER_PATH and is killed once they are recorded. A record that cannot be read is
// planted beside them. A new coordinator, whose clock reads ten minutes later, opens the same
// file through the variable; its recovery sweep denies the two expired calls by time-out, leaves
// the third pending, logs one warning naming the unreadable record and succeeds.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/hitl/approvals_ledger.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "hitl/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace agent_runtime::hitl {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::run_task;

// Starts the parking process with QUELMO_HITL_LEDGER_PATH set to `ledger`, kills it with SIGKILL
// once it has said "parked", and reaps it. True when it said so before it was killed.
bool park_and_kill(const std::string& ledger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return false;
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kLedgerPathVariable) + "=")) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kLedgerPathVariable) + "=" + ledger);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string program = QUELMO_HITL_KILL_PARK;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program;
    return false;
  }
  bool parked = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string said;
  char chunk[256];
  while (!parked) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "the process did not park its calls in time";
      break;
    }
    pollfd watch{fds[0], POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got <= 0) {
      ADD_FAILURE() << "the process ended before it parked its calls";
      break;
    }
    said.append(chunk, static_cast<std::size_t>(got));
    parked = said == "parked\n";
  }
  ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the process ended by itself: " << status;
  return parked;
}

void plant_unreadable_record(const std::string& ledger) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* message = nullptr;
  const int ran = sqlite3_exec(
      db, std::string(test_support::kUnreadableApprovalSql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(ran, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(HitlKillTest, SweepOfTheNextStartDeniesWhatExpiredWhileNobodyWaited) {
  agent_sessions::test_support::TempDir dir;
  const std::string ledger = (dir.path() / "ledger.db").string();
  ASSERT_TRUE(park_and_kill(ledger));
  plant_unreadable_record(ledger);

  agent_sandbox::test_support::ScopedEnv variable(std::string(kLedgerPathVariable), ledger);
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  const auto later = agent_proto::time::now() + std::chrono::minutes(10);
  auto restarted = std::make_shared<HitlCoordinator>(blocking, [later] { return later; });
  agent_proto::test_support::LogCapture log;
  const auto swept = run_task(restarted->run_recovery_sweep()).value();
  ASSERT_TRUE(swept.has_value()) << swept.error().text();
  EXPECT_EQ(*swept, 2U);

  EXPECT_EQ(test_support::warnings_in(log), std::vector<std::string>{std::string(test_support::kUnreadableApprovalWarning)});
  for (const std::string id : {"short-1", "short-2"}) {
    SCOPED_TRACE(id);
    const auto record = run_task(restarted->get(id)).value();
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->data.decision, "deny");
    EXPECT_EQ((*record)->data.reason, "approval_timed_out");
    EXPECT_EQ((*record)->decided_at, later);
  }
  const auto long_wait = run_task(restarted->get("long")).value();
  ASSERT_TRUE(long_wait.has_value() && long_wait->has_value());
  EXPECT_EQ((*long_wait)->data.decision, "pending");
  EXPECT_EQ((*long_wait)->decided_at, std::nullopt);
}

}  // namespace
}  // namespace agent_runtime::hitl
