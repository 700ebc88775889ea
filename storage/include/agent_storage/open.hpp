#pragma once

// Opening a store from a database URL: the URL's scheme picks the backend, whose constructor
// builds the connection pool and proves it usable. Opening never creates or changes the
// schema: every caller runs `migrate` itself before using the store.

#include <expected>
#include <memory>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"

namespace agent_storage {

// The store of `url`: SQLite for "sqlite:", PostgreSQL for "postgres:"/"postgresql:",
// owned by the caller (who shares it as a reference-counted handle) and usable at once from
// any number of tasks. Errors: those of `Backend::detect` (at once, without touching any file
// or network) and of the backend's connect (InvalidUrl, ConnectFailed within the 30 s acquire
// time-out), unchanged. Every driver call of the store runs on `blocking`, which must outlive
// the store's last operation.
[[nodiscard]] agent_async::Task<std::expected<std::unique_ptr<Storage>, StorageError>> open(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace agent_storage
