#pragma once

// The PostgreSQL schema as 13 numbered migrations, applied in order by the migration runner and
// never edited once shipped (the runner refuses a database whose recorded checksum of a version
// differs from its text here): organisations, API keys, model endpoints, sessions, budget
// ledgers, permission rules, the audit log, dynamic webhooks, event-bus events, schedules,
// conversations with their turns, pending approvals, and durable runs with their node events.
// Every statement is "IF NOT EXISTS", so a text run over objects that exist changes nothing.
// Every text column compares and orders by its bytes (collation "C") whatever the database's
// own collation, so the stored RFC 3339 times order as time and listings order as on SQLite.

#include <span>

#include "sql/migrator.hpp"

namespace agent_storage::postgres {

// The migrations in ascending version order.
[[nodiscard]] std::span<const sql::Migration> migrations();

}  // namespace agent_storage::postgres
