#pragma once

// The approvals ledger that the coordinator opens itself when no database is attached: an
// SQLite database named by the environment variable QUELMO_HITL_LEDGER_PATH, by default
// "/tmp/quelmo-hitl-default.db". The default file lies in a directory every user can write, so
// it is made readable by its owner alone and a file someone else put there is refused. This
// file does not decide when the ledger is opened; the coordinator does (hitl_coordinator.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::hitl {

inline constexpr std::string_view kLedgerPathVariable = "QUELMO_HITL_LEDGER_PATH";
inline constexpr std::string_view kDefaultLedgerPath = "/tmp/quelmo-hitl-default.db";
inline constexpr std::string_view kDefaultLedgerUrl = "sqlite:/tmp/quelmo-hitl-default.db";

// The value of QUELMO_HITL_LEDGER_PATH, or none when it is unset or not valid UTF-8. Reads the
// process environment: call it while no other thread changes the environment.
[[nodiscard]] std::optional<std::string> read_ledger_setting();

// The ledger's database URL for the variable's value `setting`: "sqlite:/tmp/quelmo-hitl-default.db"
// when none; the value unchanged when it begins with "sqlite:"; otherwise "sqlite:" followed by
// the value (untrimmed; the empty value gives "sqlite:"). So the ledger is always an SQLite
// database. Pure.
[[nodiscard]] std::string ledger_url(const std::optional<std::string>& setting);

// Makes `path` ready to be opened as a ledger only its owner can read. A missing file is created
// empty with mode 0600, without following a symbolic link; an existing regular file that belongs
// to the process's effective user is accepted as it is. Errors, as the reason texts of
// "HITL storage open failed": "ledger file is a symbolic link", "ledger file is not a regular
// file", "ledger file belongs to another user", "cannot create ledger file: {system error}",
// "cannot inspect ledger file: {system error}". Blocks on the file system: call it on the
// blocking pool.
[[nodiscard]] std::expected<void, std::string> prepare_private_ledger_file(const std::string& path);

// Opens the ledger at `url` with `agent_storage::open` on `blocking` and migrates it; for the
// default URL the file is first prepared with `prepare_private_ledger_file` (on `blocking`).
// Errors: `ledger_open_failed` (a refused default file, or the storage error's text) and
// `ledger_migrate_failed` (the store is dropped then); the URL in both with its password
// hidden, and the storage error's text without it. Run on the io_context; `blocking` must
// outlive the store.
[[nodiscard]] agent_async::Task<std::expected<std::shared_ptr<agent_storage::Storage>, agent_proto::FrameworkError>>
open_ledger(std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace agent_runtime::hitl
