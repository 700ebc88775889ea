// The server start and its shutdown handle on a socket in a private temporary directory: what
// is found at the socket path, the unwinding of a start that fails after the bind, the storage
// conformance gate, the approvals ledger and its recovery sweep, the WebSocket listener with its
// refusals, and what shutdown leaves.

#include "agent_runtime/server/runtime_handle.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_proto/message/message.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "agent_runtime/process/process_config.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/hitl/approvals_ledger.hpp"
#include "agent_runtime/server/auto_resume_sweep.hpp"
#include "agent_runtime/server/start_steps.hpp"
#include "agent_runtime/tls/plaintext_gate.hpp"
#include "agent_storage/pending_approvals.hpp"
#include "agent_storage/storage_contract/startup_gate.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_probe.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"
#include "support/tls_files.hpp"
#include "support/ws_stand_in.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::test_support::LogCapture;
using agent_sandbox::test_support::ScopedEnv;
using test_support::StandInExtension;

bool accepts_connections(const std::filesystem::path& path) { return test_support::accepts_connections(path.string()); }

// Upper limit for each wait on a spawned task's future in run and run_void, and the deadline of
// the auto-resume polling loop. A start or shutdown that hangs becomes a test failure after 60
// seconds instead of a hung test binary.
constexpr std::chrono::seconds kBound{60};
// The gate test compares this whole info line with == to decide whether the conformance gate ran,
// so any change in its wording turns that check's result around.
constexpr std::string_view kGateLine = "Running storage startup conformance gate against ephemeral schema";

// Uses lstat, so a symlink at the path is reported as itself and not as its target. Any lstat
// failure gives nullopt, which the tests read as nothing at the path. The inode and mode it
// returns let the refusal cases show that the same file was kept untouched.
std::optional<struct stat> file_status(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// A Unix stream socket bound at `path`: listening when `listen` is set.
int bound_socket(const std::filesystem::path& path, bool listen) {
  // Zero-initialised, so sun_path stays NUL-terminated: strncpy copies at most size-1 bytes, which
  // truncates an overlong path instead of overflowing the array.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // SOCK_CLOEXEC closes this descriptor in any program the server execs, such as the /bin/sh
  // spawned in the telemetry test, so no child keeps the socket open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A failure is recorded and the descriptor is still returned.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  if (listen) {
    // A listening socket is what makes the path look like a live runtime. Without listen the file
    // exists, but a connect to it is refused.
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // The caller owns the descriptor and must close it; the live-socket case closes it after
  // start-up has been refused.
  return fd;
}

// Leaves at `path` the socket of a listening process that was killed with SIGKILL.
void leave_socket_of_killed_process(const std::filesystem::path& path) {
  // The pipe makes the parent wait until the child has bound and is listening, so the SIGKILL
  // never lands before the socket file exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A separate process owns the socket. Once it is killed, the file stays on disk but nothing
  // accepts on it, which is the stale state start-up must bind over.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, any failure to create, bind or listen ends it with _exit, which skips the atexit
  // handlers and the stdio flushing inherited from the test process. The parent's read then
  // returns 0 and its expectation fails.
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    // One byte on the pipe means listening; after that the child only waits in pause until the
    // SIGKILL arrives.
    const char byte = 1;
    static_cast<void>(::write(ready[1], &byte, 1));
    while (true) ::pause();
  }
  ::close(ready[1]);
  // The parent closed its own write end first. If the child dies without writing, read returns 0
  // at end of file instead of blocking forever.
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  // waitpid reaps the killed child, so no zombie is left and the kill has taken effect before the
  // caller inspects the path.
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Each test gets a private mkdtemp directory, an io_context run on its own thread where start and
// shutdown tasks are spawned, and environment overrides for the ledger path and the database URL
// that live as long as the fixture.
class RuntimeStartTest : public ::testing::Test {
 protected:
  // directory_ is declared first, so it is built before ledger_env_, whose initializer reads it.
  // Reordering the members would make that initializer use an empty path.
  RuntimeStartTest() : directory_(make_directory()) {
    // The work guard keeps io_.run from returning while no task is queued, so the thread serves
    // every run call made during the test.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RuntimeStartTest() override {
    // Releasing the guard and then calling stop makes io_.run return at once, even with handlers
    // still pending, so the join below cannot wait forever.
    work_.reset();
    io_.stop();
    thread_.join();
    // io_ goes before the builder's pool; blocking work still under way posts its completion
    // to io_, so it has to end first.
    test_support::drain(*builder_.blocking());
    // The error-code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::filesystem::path socket_path() const { return directory_ / "quelmo.sock"; }
  std::filesystem::path ledger_path() const { return directory_ / "ledger.db"; }

  // The base config with the socket pointed into the private directory. The default org id
  // "single-tenant" is the tenant the pruner, ledger and auto-resume tests write their rows under.
  RuntimeServer server() {
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    return builder_.build(std::move(config)).with_default_org_id("single-tenant");
  }

  // Spawns the task on io_ and blocks the test thread on the future for at most kBound. A timeout
  // gives nullopt and a recorded failure; otherwise the result is the task's value. It must be
  // called from a thread other than thread_, or the wait would block the only thread that can
  // finish the task.
  template <class T>
  std::optional<T> run(agent_async::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future);
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish in time";
      return std::nullopt;
    }
    // With use_future, get rethrows any exception the task ended with, so a throwing task fails
    // the test at this call.
    return future.get();
  }

  // `task`'s value in an optional, which a future can hold whatever the value's type.
  template <class T>
  static agent_async::Task<std::optional<T>> wrapped(agent_async::Task<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }

  // run for tasks without a value: true once the task has finished, false after a recorded
  // timeout.
  bool run_void(agent_async::Task<void> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish in time";
      return false;
    }
    future.get();
    return true;
  }

  // Three outcomes. A timeout gives nullopt. A start error gives a failure showing its text, then
  // nullopt. Success gives the handle, moved out of the optional<expected> pair.
  std::optional<RuntimeHandle> start(RuntimeServer built) {
    auto started = run(std::move(built).start());
    if (!started) return std::nullopt;
    EXPECT_TRUE(started->has_value()) << started->error().text();
    if (!started->has_value()) return std::nullopt;
    return std::move(**started);
  }

  // The inverse of start. A start that succeeds against expectation is shut down at once, so its
  // socket and tasks do not leak into the next case, and nullopt is returned.
  std::optional<FrameworkError> start_failure(RuntimeServer built) {
    auto started = run(std::move(built).start());
    if (!started) return std::nullopt;
    EXPECT_FALSE(started->has_value());
    if (started->has_value()) {
      run_void(std::move(**started).shutdown());
      return std::nullopt;
    }
    return started->error();
  }

  // mkdtemp replaces the trailing XXXXXX in place and creates a directory only this user can
  // enter. It throws rather than ASSERTs because it runs from the constructor's initializer list.
  static std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-start-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
  }

  // Must stay the first member: the ScopedEnv initializer below builds its value from it.
  std::filesystem::path directory_;
  // The approvals ledger opened when nothing else is named, kept in the private directory.
  ScopedEnv ledger_env_{std::string(hitl::kLedgerPathVariable), (directory_ / "default-ledger.db").string()};
  // Given no value, unlike the ledger variable above. The gate test shows that an unset database
  // URL means the conformance gate does not run, so only the cases that set it see the gate.
  ScopedEnv database_env_{std::string(kDatabaseUrlVariable), std::nullopt};
  // Owns the blocking pool that the destructor drains after io_ has stopped. The SQLite helpers
  // below share that pool.
  test_support::ServerBuilder builder_;
  // Declared after builder_, so it is destroyed before the builder and its pool. This is why the
  // destructor drains the pool first.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

// Matches the level and the whole text exactly. Checks that need only a prefix use starts_with on
// the lines instead.
bool logged_at(const LogCapture& log, agent_log::Level level, std::string_view text) {
  for (const auto& line : log.lines()) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

// What start-up does with each kind of file found at the socket path: nothing and a stale
// socket are bound over; a live runtime's socket and any other file are refused and kept.
TEST_F(RuntimeStartTest, FileAlreadyAtTheSocketPath) {
  // One entry for each kind of file that can sit at the socket path when start runs.
  enum class Found { nothing, stale_socket, live_socket, regular_file, directory };
  struct Case {
    const char* name;
    Found found;
    const char* refusal;  // with "{}" for the path; null when start-up succeeds
  };
  const std::vector<Case> cases = {
      {"nothing", Found::nothing, nullptr},
      {"socket of a killed process", Found::stale_socket, nullptr},
      {"live socket", Found::live_socket, "socket path '{}' is in use by another runtime"},
      {"regular file", Found::regular_file, "socket path '{}' exists and is not a socket"},
      {"directory", Found::directory, "socket path '{}' exists and is not a socket"},
  };
  // Every case uses the same socket path. The end of each iteration removes whatever the case
  // made, so no case sees another's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = socket_path();
    // -1 means there is no listening descriptor to close at the end of the case.
    int live = -1;
    switch (c.found) {
      case Found::nothing:
        break;
      case Found::stale_socket:
        leave_socket_of_killed_process(path);
        // Precondition of the stale case: the file is present but no one accepts on it.
        ASSERT_TRUE(file_status(path).has_value());
        ASSERT_FALSE(accepts_connections(path));
        break;
      case Found::live_socket:
        // The descriptor stays open until the end of the case, so start finds a runtime that is
        // still listening.
        live = bound_socket(path, true);
        break;
      case Found::regular_file:
        // The temporary stream is flushed and closed at the end of the statement, so the file
        // holds "kept" before start runs.
        std::ofstream(path) << "kept";
        break;
      case Found::directory:
        std::filesystem::create_directory(path);
        break;
    }
    // Taken before start so the refusal branch can compare inode and mode. It is nullopt for
    // "nothing", which only takes the success branch, and that branch never reads it.
    const std::optional<struct stat> before = file_status(path);
    if (c.refusal == nullptr) {
      // The success cases include binding over the stale socket. After shutdown no file remains,
      // so shutdown removes the socket it bound.
      auto handle = start(server());
      ASSERT_TRUE(handle.has_value());
      EXPECT_TRUE(accepts_connections(path));
      EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
      EXPECT_FALSE(file_status(path).has_value());
    } else {
      auto failure = start_failure(server());
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->code, FrameworkErrorCode::InternalError);
      std::string expected = c.refusal;
      // Fills in the path, e.g. "socket path '<dir>/<name>.sock' is in use by another runtime".
      expected.replace(expected.find("{}"), 2, path.string());
      EXPECT_EQ(failure->message, expected);
      const std::optional<struct stat> after = file_status(path);
      ASSERT_TRUE(after.has_value());
      // The same inode and mode mean the refused start neither replaced nor altered what it found.
      EXPECT_EQ(after->st_ino, before->st_ino);
      EXPECT_EQ(after->st_mode, before->st_mode);
      if (c.found == Found::live_socket) {
        // The other process's socket still accepts, so start did not unlink or steal it.
        EXPECT_TRUE(accepts_connections(path));
      }
      if (c.found == Found::regular_file) {
        std::ifstream kept(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
      }
    }
    // Closed before removal, so the live case leaves no listening descriptor behind.
    if (live >= 0) ::close(live);
    std::error_code ignored;
    // remove_all also deletes the directory case, which plain remove would leave behind if it were
    // ever not empty.
    std::filesystem::remove_all(path, ignored);
  }
}

// A path too long for a Unix socket address is refused before anything is bound.
TEST_F(RuntimeStartTest, SocketPathTooLongIsABindError) {
  // The directory plus 200 characters is longer than sun_path can hold (108 bytes on Linux), so
  // the bind cannot succeed.
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = (directory_ / std::string(200, 's')).string();
  auto failure = start_failure(builder_.build(std::move(config)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, FrameworkErrorCode::InternalError);
  // Only the prefix is fixed; the operating system's reason follows the colon and space.
  EXPECT_TRUE(failure->message.starts_with("cannot bind socket path '" + (directory_ / std::string(200, 's')).string() +
                                           "': "))
      << failure->message;
}

// A failure after the bind takes everything down: the accept loop and the tasks spawned end
// (nothing holds the server any more), and the socket file is gone.
TEST_F(RuntimeStartTest, FailureAfterTheBindLeavesNothingRunning) {
  // Records the server the step was given, to show later that nothing left running still holds it.
  std::weak_ptr<const RuntimeServer> watched;
  bool was_listening = false;
  // The extra step start_with runs; here it always fails, after checking that the socket is
  // already serving.
  RuntimeServer::StartStep failing = [&](std::shared_ptr<const RuntimeServer> shared)
      -> agent_async::Task<std::expected<void, FrameworkError>> {
    watched = shared;
    // Recorded inside the step: it shows the socket was bound and accepting before the failing
    // step ran, so the unwinding below undoes a real bind.
    was_listening = accepts_connections(socket_path());
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "listener refused"));
  };
  auto started = run(RuntimeServer::start_with(server(), failing));
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  // text() renders the error as "[Code] message".
  EXPECT_EQ(started->error().text(), "[InternalError] listener refused");
  EXPECT_TRUE(was_listening);
  // Unwinding removed the socket file, and no listener is left at the path.
  EXPECT_FALSE(file_status(socket_path()).has_value());
  EXPECT_FALSE(accepts_connections(socket_path()));
  // Drops the step itself first, so the only thing that could still keep the server alive is
  // whatever start left running.
  failing = nullptr;
  EXPECT_TRUE(watched.expired());

  // The path is free for the next start.
  auto handle = start(server());
  // A second start on the same path succeeds, so the failed start left nothing bound there.
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

// The accept loop has ended, and said so, by the time shutdown returns.
// In "poll" mode no ticker is started; in "ticker" mode the started runtime sweeps its rooms by
// itself: a room whose silence limit has passed closes without any request reading it.
TEST_F(RuntimeStartTest, TheSilenceTickerRunsOnlyInTickerModeAndClosesSilentRoomsByItself) {
  {
    LogCapture log;
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    // In poll mode no ticker may start: no log line may begin with the ticker's name.
    config.conversation.silent_for_evaluation = config::SilentForEvaluation::poll;
    auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("Conversation silence ticker")) << line.text;
  }
  LogCapture log;
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  config.conversation.silent_for_evaluation = config::SilentForEvaluation::ticker;
  // A zero interval is not used as is: the expected start line below reports interval_ms=1.
  config.conversation.silent_for_check_interval_ms = 0;
  auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
  ASSERT_TRUE(handle.has_value());
  agent_proto::ConversationConfig room;
  room.name = "quiet";
  room.tenant_id = "default";
  room.participants = {"a"};
  // A 1 ms silence limit lapses almost at once, so the ticker alone must close the room.
  room.terminate_on.silent_for_ms = 1;
  const auto& manager = handle->server()->conversations();
  // Creating the room is what starts the ticker; the start line is checked only after it.
  auto created = run(manager->create(room));
  ASSERT_TRUE(created && created->has_value());
  EXPECT_TRUE(logged_at(log, agent_log::Level::info, "Conversation silence ticker started interval_ms=1"));
  // value() throws if the room is missing, which fails the test with an exception.
  const conversation::RoomHandle held = manager->expect_room("default", "quiet").value();
  EXPECT_TRUE(test_support::eventually([&] {
    // try_read rather than a blocking read, so the poll never waits while the ticker holds the
    // room's lock; eventually retries until the reason is set.
    auto guard = held->lock.try_read();
    return guard && held->room.termination_reason == agent_proto::TerminationReason::silent_for;
  }));
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

// The shutdown line is looked for right after shutdown returns, with no waiting. It must therefore
// be logged before shutdown completes.
TEST_F(RuntimeStartTest, ShutdownWaitsForTheAcceptLoop) {
  LogCapture log;
  auto handle = start(server());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  EXPECT_TRUE(logged_at(log, agent_log::Level::info, "Runtime server shutting down"));
}

// Shutdown removes the socket file and stops accepting; a registered connection keeps being
// served; a second start binds the same path.
TEST_F(RuntimeStartTest, ShutdownEndsOpenConnectionsReleasesTheServerAndFreesThePath) {
  auto handle = start(server());
  ASSERT_TRUE(handle.has_value());
  // A weak reference, to prove after shutdown that open connections do not keep the server alive.
  const std::weak_ptr<const RuntimeServer> watched = handle->server();
  StandInExtension extension(socket_path());
  // The string send_payload returns is what receive_reply is given to pick out the answer to this
  // request.
  const std::string registered = extension.send_payload("register", R"({"id":"stays","version":"1.0","capabilities":{}})");
  auto ack = extension.receive_reply(registered);
  ASSERT_TRUE(ack.has_value());
  // The answer must be a register acknowledgement, so the connection is registered before
  // shutdown.
  ASSERT_TRUE(std::holds_alternative<agent_proto::RegisterAckMsg>(*ack->to_message()));
  // A connection that never registers ends as well.
  StandInExtension silent(socket_path());

  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  EXPECT_FALSE(file_status(socket_path()).has_value());
  EXPECT_FALSE(accepts_connections(socket_path()));
  // Neither peer receives anything more once shutdown has returned: both connections were ended.
  EXPECT_FALSE(extension.receive().has_value());
  EXPECT_FALSE(silent.receive().has_value());
  EXPECT_TRUE(watched.expired());

  // A new start on the same path binds and accepts again.
  auto again = start(server());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(accepts_connections(socket_path()));
  EXPECT_TRUE(run_void(std::move(*again).shutdown()));
}

// Shutdown leaves a file that replaced the bound socket in place.
TEST_F(RuntimeStartTest, ShutdownRemovesOnlyTheSocketItBound) {
  auto handle = start(server());
  ASSERT_TRUE(handle.has_value());
  // Removing the socket and writing a regular file puts a different inode at the same path.
  // Shutdown must see that the path no longer holds its own socket and leave the file alone.
  std::filesystem::remove(socket_path());
  std::ofstream(socket_path()) << "someone else's";
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  std::ifstream kept(socket_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

// With no connection ever opened, nothing outlives shutdown: every task that start spawned has
// ended or holds the server only weakly, so the last reference goes with the handle.
TEST_F(RuntimeStartTest, ShutdownWithoutConnectionsReleasesTheServer) {
  auto handle = start(server());
  ASSERT_TRUE(handle.has_value());
  const std::weak_ptr<const RuntimeServer> watched = handle->server();
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  // On failure the message shows how many references are still left.
  EXPECT_TRUE(watched.expired()) << watched.use_count() << " references left";
}

// Start runs the first pass of both pruners at once, with the server's clock: an audit entry
// and a run completed before their cut-offs are gone, a later run and an unfinished one stay,
// and each pruner says what it removed.
TEST_F(RuntimeStartTest, BothPrunersPassAtStart) {
  LogCapture log;
  // Uses the builder's blocking pool, which the fixture drains at teardown.
  test_support::SqliteTestDatabase database(builder_.blocking());
  const std::shared_ptr<agent_storage::Storage> runs = database.open_storage();
  ASSERT_NE(runs, nullptr);
  // The server's clock stands 40 days after the real one, so the entry recorded now has expired.
  const agent_proto::time::Timestamp now = agent_proto::time::now() + std::chrono::hours(24 * 40);
  const auto add_run = [&](std::string id, std::optional<agent_proto::time::Timestamp> completed_at) {
    const auto created = test_support::run_task(runs->create_dag_run({id, "single-tenant", "{}", std::nullopt}));
    ASSERT_TRUE(created && created->has_value());
    // The unfinished run is never given a completion; the pruner must keep it however old it is.
    if (!completed_at) return;
    const auto updated = test_support::run_task(
        runs->update_dag_run_status(id, agent_storage::dag_runs::DagRunStatus::Completed, std::nullopt, *completed_at));
    ASSERT_TRUE(updated && updated->has_value());
  };
  add_run("expired", agent_proto::test_support::at("2020-01-01T00:00:00+00:00"));
  add_run("recent", now - std::chrono::hours(24));
  add_run("unfinished", std::nullopt);
  auto audit_store = std::make_shared<audit::InMemoryAuditStore>(8);
  test_support::run_void_task(audit_store->record(audit::AuditEntry{"single-tenant", std::nullopt, std::nullopt,
                                                                    "runtime.status", "{}", "ok", 1}));

  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  // Durability is switched on together with the run storage passed below; the runs pruner is
  // expected to act on that storage.
  config.durability.enabled = true;
  // ManualClock fixed at `now` is the server's clock, so the cut-offs are measured from 40 days
  // ahead.
  RuntimeServer built = builder_.build(std::move(config), std::make_shared<agent_async::ManualClock>(now))
                            .with_default_org_id("single-tenant")
                            .with_audit_store(audit_store)
                            .with_dag_durability_storage(runs);
  auto handle = start(std::move(built));
  ASSERT_TRUE(handle.has_value());
  // A prefix match, because the log lines carry more fields after the counts.
  const auto logged_with_prefix = [&](std::string_view prefix) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == agent_log::Level::info && line.text.starts_with(prefix);
    });
  };
  // The pruners' first pass is not guaranteed to have logged by the time start returns, so the
  // lines are polled for.
  EXPECT_TRUE(test_support::eventually([&] {
    // Worked counts: of the three runs only "expired" is both completed and past the cut-off, so
    // runs_removed=1; the one audit entry is expired, so rows_removed=1.
    return logged_with_prefix("audit-log pruner removed expired rows rows_removed=1 ") &&
           logged_with_prefix("durable DAG runs pruner removed expired rows runs_removed=1 ");
  }));
  const auto kept = [&](const std::string& id) {
    const auto found = test_support::run_task(runs->get_dag_run(id));
    // Three layers must hold: the task finished, the read did not fail, and the row exists.
    return found && found->has_value() && found->value().has_value();
  };
  EXPECT_FALSE(kept("expired"));
  EXPECT_TRUE(kept("recent"));
  EXPECT_TRUE(kept("unfinished"));
  const auto entries = test_support::run_task(audit_store->list("single-tenant", std::nullopt, 10));
  ASSERT_TRUE(entries.has_value());
  // The audit store is empty after the audit pruner's first pass.
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

// Start forwards the events of the extension processes the server launches to its telemetry
// bus, under the category "extension" (the exit is seen by a supervision pass, every 20 ms here).
TEST_F(RuntimeStartTest, ProcessEventsReachTelemetry) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  // A 20 ms heartbeat is what runs the supervision pass that notices the exit.
  config.heartbeat_interval_ms = 20;
  auto handle = start(builder_.build(std::move(config)));
  ASSERT_TRUE(handle.has_value());
  const std::shared_ptr<const RuntimeServer> shared = handle->server();
  process::ProcessConfig short_lived =
      process::ProcessConfig::create("short-lived", "/bin/sh").with_args({"-c", "exit 3"});
  // Without a restart there is exactly one start and one exit, both at attempt 0.
  short_lived.restart_on_crash = false;
  const auto spawned = run(shared->process_manager().spawn(std::move(short_lived)));
  ASSERT_TRUE(spawned && spawned->has_value());
  const auto forwarded = [&] {
    std::vector<std::string> seen;
    for (const auto& event : shared->telemetry().recent()) {
      if (event.event.category != agent_proto::EventCategory::extension) continue;
      // A copy, so the pid, which differs on every run, can be erased before comparing.
      agent_proto::Json data = event.event.data;
      data.erase("pid");
      seen.push_back(event.event.event_type + " " + agent_proto::json::dump(data));
    }
    return seen;
  };
  const std::vector<std::string> expected = {R"(process_started {"attempt":0,"extension":"short-lived"})",
                                             R"(process_exited {"attempt":0,"exit_code":3,"extension":"short-lived"})"};
  // Waits for at least the two expected events, then compares only the first two, so later
  // extension events cannot fail the test.
  EXPECT_TRUE(test_support::eventually([&] { return forwarded().size() >= expected.size(); }));
  std::vector<std::string> seen = forwarded();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

// The database URL the gate runs against, by switch and variable value.
TEST(ConformanceGateUrl, RunsOnlyWhenSwitchedOnAndSet) {
  struct Case {
    bool switched_on;
    const char* value;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {true, nullptr, std::nullopt},
      {true, "", std::nullopt},
      {true, " \t\n", std::nullopt},
      {true, "\xff\xfe", std::nullopt},
      {false, "sqlite:/tmp/x.db", std::nullopt},
      {true, "sqlite:/tmp/x.db", "sqlite:/tmp/x.db"},
      {true, "  postgres://h/db \n", "postgres://h/db"},
  };
  for (const auto& c : cases) {
    // A null char* cannot be streamed into the trace, so the unset case is labelled by hand.
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(conformance_gate_url(c.switched_on, c.value), c.url);
  }
}

// A gate failure, with its code, message and details as compact JSON, in the start-up error.
TEST(ConformanceGateFailed, NamesCodeMessageAndDetails) {
  // An opener that always fails, which drives the gate into failure without any real database.
  agent_storage::storage_contract::GateOpener opener =
      [](std::string) -> agent_async::Task<std::expected<agent_storage::storage_contract::GateStore,
                                                         agent_storage::StorageError>> {
    co_return std::unexpected(agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "no schema"));
  };
  auto failure = test_support::run_task(
      agent_storage::storage_contract::run_startup_gate_with("sqlite::memory:", std::move(opener)));
  ASSERT_TRUE(failure.has_value());
  ASSERT_FALSE(failure->has_value());
  // The gate's failure is turned into the start-up error. Its storage code appears as
  // code=StorageDriverFailsContract, the opener's text as source, and the details carry backend
  // "sqlite", matching the URL's scheme, and the stage "ephemeral_open".
  const FrameworkError error = conformance_gate_failed(failure->error());
  // The outer code is InternalError, whatever code the gate itself reported.
  EXPECT_EQ(error.code, FrameworkErrorCode::InternalError);
  EXPECT_EQ(error.message,
            "Storage startup conformance gate failed (ADR-062): code=StorageDriverFailsContract, message=storage "
            "startup gate could not open ephemeral schema: no schema, details={\"backend\":\"sqlite\",\"source\":\"no "
            "schema\",\"stage\":\"ephemeral_open\"}. Aborting startup so production data is not written into a "
            "non-conformant store. To skip the gate, set [storage] startup_conformance_gate = false in framework.toml "
            "(env: QUELMO_STORAGE_STARTUP_GATE=false).");

  // An error without details is rendered with details=null in the same sentence.
  const FrameworkError bare(FrameworkErrorCode::StorageDriverFailsContract, "m");
  EXPECT_TRUE(conformance_gate_failed(bare).message.starts_with(
      "Storage startup conformance gate failed (ADR-062): code=StorageDriverFailsContract, message=m, details=null."));
}

// The gate runs against a set database URL and start-up goes on when it passes; a blank value
// skips it; a failing gate stops start-up before anything is bound.
TEST_F(RuntimeStartTest, ConformanceGateBeforeTheBind) {
  // An optional PostgreSQL URL: the postgres case is added only when this variable is set and not
  // empty.
  const char* pg = std::getenv("QUELMO_TEST_PG_URL");
  struct Case {
    const char* name;
    std::optional<std::string> url;
    bool gate_runs;
    bool passes;
  };
  // A blank value skips the gate and start-up goes on. A SQLite file in the private directory
  // passes. An unknown scheme fails while opening the ephemeral schema.
  std::vector<Case> cases = {
      {"blank", "  ", false, true},
      {"sqlite", "sqlite:" + (directory_ / "gate.db").string(), true, true},
      {"unknown backend", "nosuch://x", true, false},
  };
  if (pg != nullptr && *pg != '\0') cases.push_back({"postgres", std::string(pg), true, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides, for this case only, the unset value the fixture holds.
    ScopedEnv database(std::string(kDatabaseUrlVariable), c.url);
    LogCapture log;
    if (c.passes) {
      auto handle = start(server());
      ASSERT_TRUE(handle.has_value());
      EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
    } else {
      auto failure = start_failure(server());
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->message.starts_with("Storage startup conformance gate failed (ADR-062): "
                                               "code=StorageDriverFailsContract, message=storage startup gate could "
                                               "not open ephemeral schema: "))
          << failure->message;
      // The failing gate stopped start-up before the bind, so no socket file was made.
      EXPECT_FALSE(file_status(socket_path()).has_value());
    }
    // Equality both ways: the gate line appears exactly when the gate was meant to run, and never
    // otherwise.
    EXPECT_EQ(logged_at(log, agent_log::Level::info, kGateLine), c.gate_runs);
  }
  if (pg == nullptr || *pg == '\0') GTEST_LOG_(INFO) << "PostgreSQL case skipped: QUELMO_TEST_PG_URL is not set";
}

// Writes an approval into the ledger at `url` that expired long ago.
void plant_expired_approval(const std::string& url, const std::shared_ptr<agent_async::BlockingPool>& blocking) {
  // Opens the ledger directly at the given URL, on a pool the caller supplies, and stores one
  // approval. It was requested on 2020-01-01 at 00:00 and expired a minute later, so any start
  // after that finds it expired.
  auto ledger = test_support::run_task(hitl::open_ledger(url, blocking));
  // The error text is shown only when the ledger was opened but reported an error.
  ASSERT_TRUE(ledger && ledger->has_value()) << (ledger && !ledger->has_value() ? ledger->error().text() : "");
  agent_storage::pending_approvals::CreatePendingApprovalRequest request;
  request.approval_id = "expired-1";
  request.data.tenant_id = "single-tenant";
  request.data.extension_id = "runtime";
  request.data.target_kind = "tool";
  request.data.target_name = "deploy";
  request.data.args_hash = "h1";
  request.data.arguments_json = "{}";
  request.data.requested_at = agent_proto::test_support::at("2020-01-01T00:00:00Z");
  request.data.expires_at = agent_proto::test_support::at("2020-01-01T00:01:00Z");
  auto created = test_support::run_task((**ledger)->create_pending_approval(std::move(request)));
  ASSERT_TRUE(created && created->has_value());
}

// The ledger named by QUELMO_HITL_LEDGER_PATH is opened when the coordinator has none; its
// expired approvals are denied at start and counted in the log.
TEST_F(RuntimeStartTest, LedgerFromTheEnvironmentIsSwept) {
  const std::string path = ledger_path().string();
  struct Case {
    const char* name;
    std::string setting;
  };
  // Both settings name the same file. The unopenable-ledger test shows a plain path gets "sqlite:"
  // added in front, so both reach the planted ledger.
  const std::vector<Case> cases = {
      {"plain path", path},
      {"sqlite prefix", "sqlite:" + path},
  };
  // A one-thread pool of its own for planting, apart from the server's pool.
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh file holding only the one planted approval, so the count in
    // the log is exactly 1.
    std::filesystem::remove(ledger_path());
    plant_expired_approval("sqlite:" + path, blocking);
    // Overrides the fixture's default ledger variable for this case only.
    ScopedEnv ledger(std::string(hitl::kLedgerPathVariable), c.setting);
    LogCapture log;
    auto handle = start(server());
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(logged_at(log, agent_log::Level::info,
                       "HITL recovery sweep flipped 1 expired pending approval(s) to deny(timeout)"));
    // Read through the server's own HITL store. Shutdown comes before the assertions, so a failing
    // ASSERT cannot leave the server running.
    auto stored = run(handle->server()->hitl()->get("expired-1"));
    EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
    ASSERT_TRUE(stored && stored->has_value() && stored->value().has_value());
    // The sweep turned the expired approval into a deny with reason approval_timed_out.
    EXPECT_EQ(stored->value()->data.decision, "deny");
    EXPECT_EQ(stored->value()->data.reason, "approval_timed_out");
  }
}

// Nothing expired: the sweep logs nothing.
TEST_F(RuntimeStartTest, EmptySweepLogsNothing) {
  // The fixture's default ledger is a fresh file with nothing in it, so the sweep may log nothing
  // at any level.
  LogCapture log;
  auto handle = start(server());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("HITL recovery sweep")) << line.text;
}

// A ledger that cannot be opened is a warning and start-up goes on without a store; an upper
// case "SQLITE:" is not the scheme, so it is prefixed again and names another file.
TEST_F(RuntimeStartTest, UnopenableLedgerIsAWarning) {
  struct Case {
    const char* name;
    std::string setting;
    std::string url;
  };
  // The parent directory does not exist, so no ledger file can be created at this path.
  const std::string missing_dir = (directory_ / "no-such-dir" / "ledger.db").string();
  const std::vector<Case> cases = {
      {"missing directory", missing_dir, "sqlite:" + missing_dir},
      {"upper-case scheme", "SQLITE:" + missing_dir, "sqlite:SQLITE:" + missing_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ledger(std::string(hitl::kLedgerPathVariable), c.setting);
    LogCapture log;
    auto handle = start(server());
    ASSERT_TRUE(handle.has_value());
    // Start-up succeeded and serves the socket despite the warning.
    EXPECT_TRUE(accepts_connections(socket_path()));
    bool warned = false;
    for (const auto& line : log.lines()) {
      if (line.level == agent_log::Level::warn &&
          line.text.starts_with("HITL recovery sweep skipped: HITL storage open failed at " + c.url + ": ")) {
        warned = true;
      }
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  }
}

// The sweep's outcome in the log, by level.
TEST(LogRecoverySweep, CountsAndFailures) {
  struct Case {
    const char* name;
    std::expected<std::uint64_t, FrameworkError> outcome;
    std::optional<std::pair<agent_log::Level, std::string>> line;
  };
  // Zero flipped logs nothing. A count logs one info line with that count. An InternalError
  // failure logs a warn line, any other code an info line, both as "skipped:" followed by the
  // message.
  const std::vector<Case> cases = {
      {"nothing flipped", 0u, std::nullopt},
      {"three flipped", 3u,
       std::pair{agent_log::Level::info, "HITL recovery sweep flipped 3 expired pending approval(s) to deny(timeout)"}},
      {"internal failure", std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "ledger gone")),
       std::pair{agent_log::Level::warn, "HITL recovery sweep skipped: ledger gone"}},
      {"other failure", std::unexpected(FrameworkError(FrameworkErrorCode::RegistryNotFound, "row gone")),
       std::pair{agent_log::Level::info, "HITL recovery sweep skipped: row gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Called directly, with no server, so the captured lines are exactly what it logs.
    log_recovery_sweep(c.outcome);
    const auto lines = log.lines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Exactly one line, so no case logs twice.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.line->first);
    EXPECT_EQ(lines[0].text, c.line->second);
  }
}

// A durable run left unfinished by an earlier process is resumed only when durability is on and
// the setting says "true" in any case, and only by the sweep that the start command starts after
// `start`: a run whose worker nobody serves waits for registrations (here for no time at all),
// is given up and keeps its row.
TEST_F(RuntimeStartTest, UnfinishedDurableRunsAreResumedWhenAskedFor) {
  struct Case {
    const char* name;
    bool enabled;
    std::string setting;
    bool swept;
  };
  // Only "true" in any letter case sweeps: "TRUE" does. "explicit" and "false" do not, and with
  // durability off even "true" does not.
  const std::vector<Case> cases = {
      {"upper case", true, "TRUE", true},
      {"explicit", true, "explicit", false},
      {"false", true, "false", false},
      {"durability off", false, "true", false},
  };
  // The run's params name a worker "ghost" that never registers, so the sweep can only give up on
  // it.
  const std::string gave_up = "auto-resume sweep gave up waiting for the run's workers run_id=left-over "
                              "error=[WorkerNotFound] Worker 'ghost' is not registered";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database each case, so the id "left-over" is free to create again.
    test_support::SqliteTestDatabase database(builder_.blocking());
    auto storage = database.open_storage();
    ASSERT_NE(storage, nullptr);
    // Created and never completed, the run stands for one an earlier process left unfinished.
    auto created = test_support::run_task(storage->create_dag_run(
        {"left-over", "single-tenant", R"({"method":"workflow.run","params":{"workers":["ghost"]}})", std::nullopt}));
    ASSERT_TRUE(created && created->has_value());

    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    config.durability.enabled = c.enabled;
    config.durability.auto_resume_on_start = c.setting;
    // A zero wait makes the sweep give up on missing workers at once instead of waiting for
    // registrations.
    config.durability.auto_resume_wait_ms = 0;
    LogCapture log;
    auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant").with_dag_durability_storage(storage));
    ASSERT_TRUE(handle.has_value());
    // Whatever the setting, `start` itself leaves the sweep to its caller.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("auto-resume sweep")) << line.text;
    // start_auto_resume_sweep returns once the sweep is started, which is why the swept case then
    // polls the log for the give-up line.
    EXPECT_TRUE(run_void(start_auto_resume_sweep(handle->server())));
    if (c.swept) {
      // Polls every 2 ms until the warning appears or kBound has passed.
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!logged_at(log, agent_log::Level::warn, gave_up) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The sweep found exactly one unfinished run, count=1, before giving up on it.
      EXPECT_TRUE(
          logged_at(log, agent_log::Level::info, "auto-resume sweep dispatching durable runs from journal count=1"));
      EXPECT_TRUE(logged_at(log, agent_log::Level::warn, gave_up));
    }
    EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
    // Checked again after shutdown, so a case that must not sweep logged no sweep line at any
    // point.
    if (!c.swept) {
      for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("auto-resume sweep")) << line.text;
    }
    // In every case, including the swept one, the row is kept: its status is still Accepted and it
    // is not marked as resumed.
    auto kept = test_support::run_task(storage->get_dag_run("left-over"));
    ASSERT_TRUE(kept && kept->has_value() && kept->value().has_value());
    EXPECT_EQ(kept->value()->status, agent_storage::dag_runs::DagRunStatus::Accepted);
    EXPECT_FALSE(kept->value()->was_resumed);
  }
}

// ---- The WebSocket listener

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // Binds port 0 so the system picks one. The acceptor closes when the function returns, which
  // releases the port for the listener to bind.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The info lines of `log`, in order.
std::vector<std::string> info_lines(const LogCapture& log) {
  // Keeps only the info lines, in the order they were logged.
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.level == agent_log::Level::info) lines.push_back(line.text);
  }
  return lines;
}

// An exact match on the whole line.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The listener runs for a nonzero port or the enabled flag only, binds the port asked for (or
// one the system chooses), says where, and serves WebSocket clients; `ws_addr` is absent
// without it.
TEST_F(RuntimeStartTest, WebSocketListenerRunsForANonzeroPortOrTheFlag) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool enabled;
    bool runs;
  };
  // Used only by the case that sets a port without the enabled flag.
  const std::uint16_t chosen = free_port();
  const std::vector<Case> cases = {
      {"neither", 0, false, false},
      {"flag with port 0", 0, true, true},
      {"port without the flag", chosen, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    config.websocket_port = c.port;
    config.websocket_enabled = c.enabled;
    LogCapture log;
    auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->ws_addr().has_value(), c.runs);
    if (handle->ws_addr()) {
      const http::SocketAddress& address = *handle->ws_addr();
      // The default host the listener binds is 127.0.0.1.
      EXPECT_EQ(address.ip, "127.0.0.1");
      // A configured 0 is never reported: the handle carries the port the system actually chose.
      EXPECT_NE(address.port, 0);
      if (c.port != 0) {
        EXPECT_EQ(address.port, c.port);
      }
      EXPECT_TRUE(contains(info_lines(log),
                           "Runtime WebSocket server listening addr=127.0.0.1:" + std::to_string(address.port) +
                               " scheme=ws"));
      // A Unix peer is opened alongside the WebSocket client, so the two kinds of connection are
      // open at the same time while the client registers.
      StandInExtension unix_peer(socket_path());
      test_support::WsStandIn ws_peer(address.port);
      EXPECT_TRUE(ws_peer.register_client("over-ws"));
    } else {
      for (const auto& line : info_lines(log)) EXPECT_FALSE(line.starts_with("Runtime WebSocket server")) << line;
    }
    EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  }
}

// "localhost" is resolved and bound; the handle and the log carry the real address.
TEST_F(RuntimeStartTest, LocalhostIsResolvedAndTheRealAddressLogged) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  config.websocket_host = "localhost";
  config.websocket_enabled = true;
  LogCapture log;
  auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(handle->ws_addr().has_value());
  const http::SocketAddress address = *handle->ws_addr();
  // localhost may resolve to IPv4 or IPv6 loopback, depending on the system's resolver order, so
  // either is accepted.
  EXPECT_TRUE(address.ip == "127.0.0.1" || address.ip == "::1") << address.ip;
  EXPECT_NE(address.port, 0);
  // The logged address is the handle's own to_string, so log and handle agree on whichever address
  // was bound.
  EXPECT_TRUE(contains(info_lines(log), "Runtime WebSocket server listening addr=" + address.to_string() + " scheme=ws"))
      << ::testing::PrintToString(info_lines(log));
  // A plain HTTP request to the same port, made to the exact address the listener bound.
  test_support::Client probe(address.port, address.ip);
  probe.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The first 15 characters are the status line: "HTTP/1.1" (8) plus a space, "200", a space and
  // "OK" make 15.
  EXPECT_EQ(probe.read_answer(true).head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

// Each refusal of the WebSocket step stops start-up with its own text, and leaves nothing: no
// socket file, no accept loop, no listener (nothing holds the server any more).
TEST_F(RuntimeStartTest, WebSocketRefusalsStopStartUpAndLeaveNothingRunning) {
  const test_support::TlsFiles files;
  boost::asio::io_context io;
  // Kept bound for the whole test, so the port-taken case finds the port in use.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t taken_port = taken.local_endpoint().port();
  // A label longer than 63 bytes: no name server is asked.
  const std::string unresolvable = std::string(64, 'x') + ".invalid";
  // A path in the private directory that is never created.
  const std::string missing = (directory_ / "missing.pem").string();
  const std::string plaintext_refusal =
      "websocket_host = '0.0.0.0' (top-level in framework.toml) is non-loopback but [tls].enabled = false. Either set "
      "[tls].enabled = true (with cert_path / key_path) or, only if you accept the risk, set the env var "
      "QUELMO_ALLOW_PLAINTEXT=1.";
  const std::string auth_refusal =
      "websocket_host = '0.0.0.0' is non-loopback but [auth] required = false: every remote peer would get the admin "
      "local-dev principal. Set [auth] required = true (env: QUELMO_AUTH_REQUIRED=true).";
  struct Case {
    const char* name;
    std::function<void(config::RuntimeConfig&)> configure;
    // Value of the plaintext override variable for the case; nullopt is passed when the case sets
    // no override.
    std::optional<std::string> allow_plaintext;
    std::string message;
  };
  // Turns TLS on with the given certificate and a key from the test files.
  const auto with_tls = [&](config::RuntimeConfig& config, std::string cert) {
    config.tls.enabled = true;
    config.tls.cert_path = std::move(cert);
    config.tls.key_path = files.path("rsa_pkcs8.key");
  };
  const std::vector<Case> cases = {
      {"cert path empty", [&](config::RuntimeConfig& c) { with_tls(c, ""); }, std::nullopt,
       "[tls] enabled but cert_path is empty"},
      {"cert file missing", [&](config::RuntimeConfig& c) { with_tls(c, missing); }, std::nullopt,
       "[tls] cert file '" + missing + "' not readable: No such file or directory (os error 2)"},
      {"mismatched pair",
       [&](config::RuntimeConfig& c) {
         with_tls(c, files.path("rsa_chain.pem"));
         c.tls.key_path = files.path("other_rsa.key");
       },
       std::nullopt,
       "[tls] cert '" + files.path("rsa_chain.pem") + "' / key '" + files.path("other_rsa.key") +
           "' rejected by OpenSSL: key values mismatch"},
      {"exposed without TLS",
       [](config::RuntimeConfig& c) {
         c.websocket_host = "0.0.0.0";
         c.auth.required = true;
       },
       std::nullopt, plaintext_refusal},
      // The plaintext override lets a plain listener out, but not one without authentication.
      {"exposed by the override without authentication", [](config::RuntimeConfig& c) { c.websocket_host = "0.0.0.0"; },
       "1", auth_refusal},
      // Nor does TLS.
      {"exposed over TLS without authentication",
       [&](config::RuntimeConfig& c) {
         with_tls(c, files.path("rsa_chain.pem"));
         c.websocket_host = "0.0.0.0";
       },
       std::nullopt, auth_refusal},
      {"port taken", [&](config::RuntimeConfig& c) { c.websocket_port = taken_port; }, std::nullopt,
       "cannot bind WebSocket listener '127.0.0.1:" + std::to_string(taken_port) + "': Address already in use"},
      {"unresolvable host",
       [&](config::RuntimeConfig& c) {
         c.websocket_host = unresolvable;
         c.auth.required = true;
       },
       "1", "cannot bind WebSocket listener '" + unresolvable + ":0': Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets or clears the plaintext override for this case alone.
    ScopedEnv allow(std::string(tls::kPlaintextOverrideVariable), c.allow_plaintext);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    // The flag is on in every case, so the WebSocket step always runs and its refusal is what
    // stops start-up.
    config.websocket_enabled = true;
    c.configure(config);
    // The server holds the clock: once nothing holds the server, only this reference is left.
    auto clock = std::make_shared<const agent_async::ManualClock>(agent_async::WallTime{});
    LogCapture log;
    // The clock is passed to the server, so its use_count reveals whether anything still holds the
    // server.
    auto failure = start_failure(builder_.build(std::move(config), clock).with_default_org_id("single-tenant"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_FALSE(file_status(socket_path()).has_value());
    // The shutdown line shows the Unix accept loop had started and was wound down during the
    // unwinding.
    EXPECT_TRUE(logged_at(log, agent_log::Level::info, "Runtime server shutting down"));
    // No listening line, so each refusal came before the WebSocket listener was serving.
    for (const auto& line : info_lines(log)) EXPECT_FALSE(line.starts_with("Runtime WebSocket server")) << line;
    // A count of 1 means only this test holds the clock, so nothing holds the server any more.
    EXPECT_EQ(clock.use_count(), 1);
  }
}

// A failure after the WebSocket listener has started stops it too.
TEST_F(RuntimeStartTest, FailureAfterTheWebSocketListenerStopsIt) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  config.websocket_enabled = true;
  std::weak_ptr<const RuntimeServer> watched;
  RuntimeServer::StartStep failing = [&](std::shared_ptr<const RuntimeServer> shared)
      -> agent_async::Task<std::expected<void, FrameworkError>> {
    watched = shared;
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "listener refused"));
  };
  LogCapture log;
  auto started =
      run(RuntimeServer::start_with(builder_.build(std::move(config)).with_default_org_id("single-tenant"), failing));
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(started->error().text(), "[InternalError] listener refused");
  const std::vector<std::string> lines = info_lines(log);
  // The listening line holds the port the system chose for the listener.
  const auto listening = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Runtime WebSocket server listening addr=127.0.0.1:");
  });
  ASSERT_NE(listening, lines.end());
  const std::string port = listening->substr(listening->rfind(':') + 1, listening->find(' ', listening->rfind(':')) -
                                                                             listening->rfind(':') - 1);
  // The unwinding stopped the listener as well as the Unix side.
  EXPECT_TRUE(contains(lines, "WebSocket listener shutting down"));
  // Connecting to that port now throws, because nothing listens there any more.
  EXPECT_THROW(test_support::WsStandIn{static_cast<std::uint16_t>(std::stoi(port))}, boost::system::system_error);
  failing = nullptr;
  EXPECT_TRUE(watched.expired());
}

// Shutdown stops the WebSocket listener before the accept loop, and waits for both.
TEST_F(RuntimeStartTest, ShutdownStopsTheWebSocketListenerFirst) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  config.websocket_enabled = true;
  auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
  ASSERT_TRUE(handle.has_value());
  // Read before the handle is moved into shutdown.
  const std::uint16_t port = handle->ws_addr()->port;
  // The capture starts after start-up, so it holds only the lines logged by shutdown.
  LogCapture log;
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
  const std::vector<std::string> lines = info_lines(log);
  const auto ws_stopped = std::find(lines.begin(), lines.end(), "WebSocket listener shutting down");
  const auto unix_stopped = std::find(lines.begin(), lines.end(), "Runtime server shutting down");
  ASSERT_NE(ws_stopped, lines.end());
  ASSERT_NE(unix_stopped, lines.end());
  // Iterators into the same vector: the WebSocket line comes first in the log.
  EXPECT_LT(ws_stopped, unix_stopped);
  EXPECT_THROW(test_support::WsStandIn{port}, boost::system::system_error);
}

// Once the WebSocket listener is told to stop, new WebSocket connections are refused while the
// open ones, and the Unix socket, go on serving.
TEST_F(RuntimeStartTest, StoppedWebSocketListenerLeavesOpenConnectionsServed) {
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.socket_path = socket_path().string();
  config.websocket_enabled = true;
  auto handle = start(builder_.build(std::move(config)).with_default_org_id("single-tenant"));
  ASSERT_TRUE(handle.has_value());
  const std::uint16_t port = handle->ws_addr()->port;
  // Connected and registered before the listener is told to stop.
  test_support::WsStandIn open(port);
  ASSERT_TRUE(open.register_client("stays-open"));
  LogCapture log;
  // Stops only the WebSocket listener. It returns once the stop is signalled, so the shutdown line
  // is polled for.
  EXPECT_TRUE(run_void(handle->server()->signal_ws_shutdown()));
  ASSERT_TRUE(test_support::eventually(
      [&] { return logged_at(log, agent_log::Level::info, "WebSocket listener shutting down"); }));
  // New WebSocket connections are refused from now on.
  EXPECT_THROW(test_support::WsStandIn{port}, boost::system::system_error);
  // The open connection is still answered, and the status lists the extension it registered.
  auto answer = open.call("runtime.status", agent_proto::Json::object());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->result.has_value());
  EXPECT_EQ((*answer->result)["extensions"][0]["id"], "stays-open");
  // The Unix socket still accepts while the WebSocket side is stopped.
  EXPECT_TRUE(accepts_connections(socket_path()));
  EXPECT_TRUE(run_void(std::move(*handle).shutdown()));
}

}  // namespace
}  // namespace agent_runtime::server
