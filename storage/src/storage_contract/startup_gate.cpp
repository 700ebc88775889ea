/*
 * Runs a storage startup gate against a throw-away store opened from a database URL. It runs
 * migrate again, loads the default org id, then inserts a grid of uniquely named API keys and a
 * grid of conversation turns concurrently, and checks that every insert succeeded and every row
 * shows up in a follow-up list. The inserts of each grid are spawned as coroutines on the current
 * executor, joined in a parallel group and tallied in task order. Steps run in sequence and stop
 * at the first failure, which becomes a FrameworkError with backend, stage and table details.
 * Cleanup of the ephemeral store runs whether the checks pass or fail.
 */
#include "agent_storage/storage_contract/startup_gate.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_async/log_completion.hpp"
#include "agent_storage/ephemeral.hpp"

namespace agent_storage::storage_contract {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Named rather than anonymous: these functions' types live in coroutine frames of functions
// with external linkage.
namespace gate_steps {

// The salt of every placeholder hash, 11 base64 characters; the rows are only inserted and
// counted.
constexpr std::string_view kPlaceholderSalt = "cXVlbG1vZ2F";

// Every gate failure is built here, so all share the code StorageDriverFailsContract and differ
// only in message and details.
FrameworkError gate_error(std::string message, Json details) {
  return FrameworkError(FrameworkErrorCode::StorageDriverFailsContract, std::move(message)).with_details(std::move(details));
}

// A failed step: its message is the step's text followed by the storage error's message.
FrameworkError step_error(std::string_view text, const StorageError& cause, std::string_view backend,
                          std::string_view stage, std::optional<std::string_view> table = std::nullopt) {
  Json details = Json::object();
  details["backend"] = std::string(backend);
  details["stage"] = std::string(stage);
  details["source"] = cause.message;
  if (table) {
    details["table"] = std::string(*table);
  }
  // Each caller's text ends in ": ", so a cause message "disk full" yields "...list_api_keys
  // failed after parallel insert: disk full"; the bare cause is also kept under "source".
  return gate_error(fmt::format("{}{}", text, cause.message), std::move(details));
}

agent_async::Task<std::expected<void, StorageError>> insert_key(std::shared_ptr<Storage> store, std::string org_id,
                                                                std::size_t index) {
  // Each string embeds the index, so the keys of one grid never collide; index 7 gives
  // "startup-gate-key-7" and, with eight-digit zero padding, "gate-00000007".
  api_keys::CreateApiKeyRequest request{std::move(org_id), fmt::format("startup-gate-key-{}", index),
                                        agent_auth::scope::Scope::run, fmt::format("gate-{:08}", index),
                                        fmt::format("$argon2id$v=19$m=19456,t=2,p=1${}$gate-{}", kPlaceholderSalt, index)};
  // The created record is dropped; only success or the storage error reaches the tally.
  auto created = co_await store->create_api_key(std::move(request));
  if (!created) {
    co_return std::unexpected(std::move(created).error());
  }
  co_return std::expected<void, StorageError>();
}

agent_async::Task<std::expected<void, StorageError>> insert_turn(std::shared_ptr<Storage> store, std::size_t index) {
  conversations::CreateConversationTurnRequest request;
  request.turn_id = fmt::format("gate-turn-{}", index);
  // Every turn targets kGateRoom, the room created just before this grid, and uses "speak", the
  // only type that room allows.
  request.tenant_id = std::string(kGateRoom);
  request.conversation_name = std::string(kGateRoom);
  request.event_kind = "turn";
  request.sender = fmt::format("gate-agent-{}", index);
  request.addressees_json = "[]";
  request.turn_type = "speak";
  request.text = fmt::format("gate-{}", index);
  request.idempotency_key = "";
  request.emitted_at = agent_proto::time::now();
  auto created = co_await store->create_conversation_turn(std::move(request));
  if (!created) {
    co_return std::unexpected(std::move(created).error());
  }
  co_return std::expected<void, StorageError>();
}

// How one grid's inserts ended.
struct GridTally {
  std::size_t successes = 0;
  // The message of the lowest-indexed failed task, not the first to finish; stays empty when every
  // insert succeeded.
  std::optional<std::string> first_error;
};

using InsertTask = agent_async::Task<std::expected<void, StorageError>>;

// Starts every insert as a task of its own, waits for all, and tallies them in task order.
agent_async::Task<GridTally> run_grid(std::vector<InsertTask> inserts) {
  // Wrapping each insert with asio::deferred means none starts until the parallel group launches
  // them all on this coroutine's executor.
  auto executor = co_await asio::this_coro::executor;
  using Deferred = decltype(asio::co_spawn(executor, std::declval<InsertTask>(), asio::deferred));
  std::vector<Deferred> operations;
  operations.reserve(inserts.size());
  for (auto& insert : inserts) {
    operations.push_back(asio::co_spawn(executor, std::move(insert), asio::deferred));
  }
  // wait_for_all keeps waiting after a failure, so all inserts finish before counting; results and
  // exceptions follow the operations' order, and the completion order is unused.
  auto [order, exceptions, results] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  GridTally tally;
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::optional<std::string> failure;
    // A non-null exception_ptr means the task threw instead of returning a value; it counts as a
    // failure just like an error result.
    if (exceptions[i]) {
      failure = "startup gate insert task ended without a result; join error: " +
                agent_async::describe_exception(exceptions[i]);
    } else if (!results[i]) {
      failure = results[i].error().message;
    }
    if (!failure) {
      ++tally.successes;
    } else if (!tally.first_error) {
      tally.first_error = std::move(failure);
    }
  }
  co_return tally;
}

// The count check of a grid: success when every insert succeeded and every row is visible.
std::expected<void, FrameworkError> check_counts(std::string_view table, const GridTally& tally, std::size_t rows,
                                                 std::string_view backend) {
  // Both counts must equal kGridSize exactly: fewer successes means an insert failed, fewer rows
  // than successes means a reported insert was not listed, and extra rows also fail.
  if (tally.successes == kGridSize && rows == kGridSize) {
    return {};
  }
  Json details = Json::object();
  details["backend"] = std::string(backend);
  details["table"] = std::string(table);
  details["expected"] = kGridSize;
  details["observed"] = rows;
  details["successful_inserts"] = tally.successes;
  details["first_insert_error"] = tally.first_error ? Json(*tally.first_error) : Json(nullptr);
  return std::unexpected(gate_error(
      fmt::format("storage startup gate: {} silent-drop check failed (rule D1.2): expected {} successful unique-key "
                  "inserts visible to a follow-up read, observed {} successes and {} rows",
                  table, kGridSize, tally.successes, rows),
      std::move(details)));
}

agent_async::Task<std::expected<void, FrameworkError>> run_checks(std::shared_ptr<Storage> store,
                                                                 std::string backend) {
  // The error text treats this as a second migrate call, so the step passes only if migrating
  // again succeeds.
  auto migrated = co_await store->migrate();
  if (!migrated) {
    co_return std::unexpected(step_error("storage startup gate: second migrate() call failed (rule D1.3 idempotency): ",
                                         migrated.error(), backend, "migrate_idempotency"));
  }
  auto org_id = co_await store->default_org_id();
  if (!org_id) {
    co_return std::unexpected(step_error("storage startup gate: could not load default org id: ", org_id.error(),
                                         backend, "default_org_id"));
  }
  auto keys = co_await run_unique_insert_grid_api_keys(store, std::move(*org_id), backend);
  if (!keys) {
    co_return keys;
  }
  co_return co_await run_unique_insert_grid_conversation_turns(store, backend);
}

}  // namespace gate_steps

std::string_view backend_name_from_url(std::string_view url) noexcept {
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (scheme == "sqlite") {
    return "sqlite";
  }
  if (scheme == "postgres" || scheme == "postgresql") {
    return "postgres";
  }
  return "unknown";
}

conversations::ConversationData gate_conversation_data() {
  conversations::ConversationData data;
  data.shape = "broadcast";
  data.policy_kind = "round_robin";
  data.participants_json = "[]";
  data.observers_json = "[]";
  data.allowed_turn_types_json = R"(["speak"])";
  data.terminate_on_json = "{}";
  data.turn_timeout_ms = 90000;
  data.allow_late_join = true;
  data.idempotency_required = false;
  data.participant_crash_policy = "auto_pass";
  data.id_scheme = "ulid";
  data.transcript_persist = "memory";
  data.publish_to_bus = false;
  return data;
}

agent_async::Task<std::expected<void, FrameworkError>> run_unique_insert_grid_api_keys(std::shared_ptr<Storage> store,
                                                                                      std::string org_id,
                                                                                      std::string backend) {
  std::vector<gate_steps::InsertTask> inserts;
  for (std::size_t i = 0; i < kGridSize; ++i) {
    inserts.push_back(gate_steps::insert_key(store, org_id, i));
  }
  auto tally = co_await gate_steps::run_grid(std::move(inserts));
  auto listed = co_await store->list_api_keys(org_id);
  if (!listed) {
    co_return std::unexpected(gate_steps::step_error("storage startup gate: list_api_keys failed after parallel insert: ",
                                                     listed.error(), backend, "list_after_insert", "api_keys"));
  }
  co_return gate_steps::check_counts("api_keys", tally, listed->size(), backend);
}

agent_async::Task<std::expected<void, FrameworkError>> run_unique_insert_grid_conversation_turns(
    std::shared_ptr<Storage> store, std::string backend) {
  // Every turn names this room, so it is created first; a failure stops before any turn insert,
  // with stage parent_room_create.
  conversations::CreateConversationRequest room{std::string(kGateRoom), std::string(kGateRoom), gate_conversation_data()};
  auto created = co_await store->create_conversation(std::move(room));
  if (!created) {
    co_return std::unexpected(gate_steps::step_error("storage startup gate: parent room create failed before turn grid: ",
                                                     created.error(), backend, "parent_room_create", "conversations"));
  }
  std::vector<gate_steps::InsertTask> inserts;
  for (std::size_t i = 0; i < kGridSize; ++i) {
    inserts.push_back(gate_steps::insert_turn(store, i));
  }
  auto tally = co_await gate_steps::run_grid(std::move(inserts));
  auto listed = co_await store->list_conversation_turns(std::string(kGateRoom), std::string(kGateRoom), std::nullopt);
  if (!listed) {
    co_return std::unexpected(gate_steps::step_error(
        "storage startup gate: list_conversation_turns failed after parallel insert: ", listed.error(), backend,
        "list_after_insert", "conversation_turns"));
  }
  co_return gate_steps::check_counts("conversation_turns", tally, listed->size(), backend);
}

agent_async::Task<std::expected<void, FrameworkError>> run_startup_gate_with(std::string database_url,
                                                                            GateOpener open) {
  // Taken before database_url is moved into open, since the name is still needed for error details
  // on every later path.
  const std::string backend(backend_name_from_url(database_url));
  auto opened = co_await open(std::move(database_url));
  if (!opened) {
    co_return std::unexpected(gate_steps::step_error("storage startup gate could not open ephemeral schema: ",
                                                     opened.error(), backend, "ephemeral_open"));
  }
  // Cleanup runs on both outcomes; only when every check passed can a cleanup failure become the
  // gate's error, with stage cleanup.
  auto checked = co_await gate_steps::run_checks(opened->store, backend);
  if (!checked) {
    // The check's own error is what start-up reports; a failing cleanup adds nothing to it.
    auto ignored = co_await opened->cleanup();
    (void)ignored;
    co_return checked;
  }
  auto cleaned = co_await opened->cleanup();
  if (!cleaned) {
    co_return std::unexpected(gate_steps::step_error("storage startup gate: ephemeral cleanup failed: ", cleaned.error(),
                                                     backend, "cleanup"));
  }
  co_return std::expected<void, FrameworkError>();
}

namespace gate_steps {

// The throw-away store of `url` in the gate's form.
agent_async::Task<std::expected<GateStore, StorageError>> open_ephemeral(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto opened = co_await ephemeral_open(std::move(url), std::move(blocking));
  if (!opened) {
    co_return std::unexpected(std::move(opened).error());
  }
  // Behind a shared_ptr the cleanup can be captured by a copyable lambda; calling that lambda
  // moves the object out to run its cleanup.
  auto cleanup = std::make_shared<EphemeralCleanup>(std::move(opened->cleanup));
  GateStore store{std::shared_ptr<Storage>(std::move(opened->store)),
                  [cleanup]() { return std::move(*cleanup).cleanup(); }};
  co_return store;
}

}  // namespace gate_steps

agent_async::Task<std::expected<void, FrameworkError>> run_startup_gate(
    std::string database_url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  // Binding the blocking pool here leaves run_startup_gate_with needing only a function from URL
  // to GateStore.
  GateOpener opener = [blocking](std::string url) { return gate_steps::open_ephemeral(std::move(url), blocking); };
  co_return co_await run_startup_gate_with(std::move(database_url), std::move(opener));
}

}  // namespace agent_storage::storage_contract
