#pragma once

// Which form a store keyed by (tenant id, name) takes: the `storage` setting of its
// configuration section ([schedule], [webhook]) selects the database form only when it is
// exactly "db"; any other text, "DB" and " db" included, keeps the records in process memory.

#include <string_view>

namespace agent_runtime::tenant_store {

// True when `storage` is exactly "db" (same case, nothing trimmed). Pure.
[[nodiscard]] constexpr bool selects_database(std::string_view storage) noexcept { return storage == "db"; }

}  // namespace agent_runtime::tenant_store
