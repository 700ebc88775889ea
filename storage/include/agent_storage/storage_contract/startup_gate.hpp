#pragma once

// The start-up conformance gate: before the runtime serves anything, it proves on a throw-away
// store of the configured backend that the backend keeps two rules of the storage interface,
// and refuses start-up when it does not. Migration idempotency: `migrate` succeeds on a store
// already migrated. No silent drop: 32 concurrent unique-key inserts all succeed and are all
// visible to a following read, checked on API keys (a plain insert) and on conversation turns
// (an insert that takes the room's next sequence inside a transaction). Production data is
// never touched; the gate writes no log lines and retries nothing.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_storage/conversations.hpp"
#include "agent_storage/storage.hpp"

namespace agent_storage::storage_contract {

// The number of concurrent inserts of each grid.
inline constexpr std::size_t kGridSize = 32;
// The tenant and name of the parent room of the turn grid.
inline constexpr std::string_view kGateRoom = "quelmo-startup-gate";

// The backend name of `url` for the gate's details: the text before the first ":" (the whole
// text without one) compared exactly: "sqlite" gives "sqlite"; "postgres" and "postgresql"
// give "postgres"; anything else, the empty text included, gives "unknown".
[[nodiscard]] std::string_view backend_name_from_url(std::string_view url) noexcept;

// The fixed configuration of the parent room: every value the column default where there is
// one, allowed turn types ["speak"], no participants, terminate-on "{}".
[[nodiscard]] conversations::ConversationData gate_conversation_data();

// A throw-away store as the gate uses it: the shared store, and what removes it.
struct GateStore {
  std::shared_ptr<Storage> store;
  std::function<agent_async::Task<std::expected<void, StorageError>>()> cleanup;
};

// How the gate obtains its throw-away store; `run_startup_gate` uses `ephemeral_open`.
using GateOpener = std::function<agent_async::Task<std::expected<GateStore, StorageError>>(std::string url)>;

// Runs the gate against a throw-away store of `database_url`'s backend. Success, or a
// FrameworkError with code STORAGE_DRIVER_FAILS_CONTRACT, not retryable, whose details always
// carry "backend" and, by failed step: "stage" and "source" (the storage error's message) for
// the open ("storage startup gate could not open ephemeral schema: {}", stage
// "ephemeral_open"), the second migration ("storage startup gate: second migrate() call failed
// (rule D1.3 idempotency): {}", "migrate_idempotency"), the default organisation ("storage
// startup gate: could not load default org id: {}", "default_org_id"), a grid's follow-up list
// ("...list_api_keys failed after parallel insert: {}" / "...list_conversation_turns failed
// after parallel insert: {}", "list_after_insert", with "table"), the parent room ("storage
// startup gate: parent room create failed before turn grid: {}", "parent_room_create", table
// "conversations") and the final cleanup ("storage startup gate: ephemeral cleanup failed:
// {}", "cleanup"); a grid whose counts fall short ("storage startup gate: {table} silent-drop
// check failed (rule D1.2): expected 32 successful unique-key inserts visible to a follow-up
// read, observed {successes} successes and {rows} rows") carries "table", "expected",
// "observed", "successful_inserts" and "first_insert_error" instead. Every failure after a
// successful open runs the cleanup first (its own failure then ignored). Driver calls run on
// `blocking`. Run once per start-up, on the runtime's io_context.
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> run_startup_gate(
    std::string database_url, std::shared_ptr<agent_async::BlockingPool> blocking);

// The gate with its throw-away store obtained from `open`: the same steps and errors.
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> run_startup_gate_with(
    std::string database_url, GateOpener open);

// The grid steps: each starts its 32 inserts as separate tasks on the awaiting coroutine's
// executor, waits for all, then lists and compares. Success, or the gate's error for the grid
// (details without "stage" for count failures). `backend` fills the "backend" detail.
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> run_unique_insert_grid_api_keys(
    std::shared_ptr<Storage> store, std::string org_id, std::string backend);
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>>
run_unique_insert_grid_conversation_turns(std::shared_ptr<Storage> store, std::string backend);

}  // namespace agent_storage::storage_contract
