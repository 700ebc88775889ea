#pragma once

// The 13 migrations of the SQLite schema, in version order. Their texts are frozen once
// shipped: a database records each applied text's checksum, and an edited text makes `migrate`
// refuse that database. A schema change is a new version at the end.

#include <span>

#include "sql/migrator.hpp"

namespace agent_storage::sqlite {

[[nodiscard]] std::span<const sql::Migration> migrations();

}  // namespace agent_storage::sqlite
