/*
 * Holds the SQLite schema as thirteen numbered scripts of CREATE TABLE and CREATE INDEX statements
 * and hands them out, in ascending order, through migrations(). Every statement uses IF NOT
 * EXISTS, so running a script on a database that already has its tables and indexes changes
 * nothing. Each script's number, name and text form one sql::Migration entry in a constant array.
 * Throughout the schema, timestamps are TEXT, flags are INTEGER 0 or 1, and JSON lists or objects
 * are TEXT with '[]' or '{}' defaults.
 */
#include "sqlite/migrations.hpp"

#include <array>

namespace agent_storage::sqlite {

namespace {

// The partial unique index covers only rows with is_default = 1, so at most one organisation can
// be the default while any number hold 0. Names are unique across all organisations.
constexpr std::string_view kInit = R"sql(-- quelmo SQLite schema, version 1: organisations, the tenants of the keyed families.
CREATE TABLE IF NOT EXISTS orgs (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_orgs_name ON orgs (name);
CREATE UNIQUE INDEX IF NOT EXISTS idx_orgs_single_default ON orgs (is_default) WHERE is_default = 1;
)sql";

// Keys are stored as a prefix and a hash, never in full; the prefix index lets a lookup narrow
// candidates before checking the hash. A null revoked_at marks a key not yet revoked, and deleting
// an organisation cascades to its keys when SQLite's foreign-key checks are on.
constexpr std::string_view kApiKeys = R"sql(-- quelmo SQLite schema, version 2: API keys (prefix and hash only).
CREATE TABLE IF NOT EXISTS api_keys (
    id TEXT PRIMARY KEY NOT NULL,
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    scope TEXT NOT NULL,
    key_prefix TEXT NOT NULL,
    hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    revoked_at TEXT,
    last_used_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_api_keys_org_id ON api_keys (org_id);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys (key_prefix);
CREATE INDEX IF NOT EXISTS idx_api_keys_revoked ON api_keys (revoked_at);
)sql";

// The credential is kept as a nonce and ciphertext plus a wrapped key with its own nonce, all
// BLOBs. The unique (org_id, name) index lets two organisations reuse an endpoint name but not one
// organisation.
constexpr std::string_view kLlmEndpoints = R"sql(-- quelmo SQLite schema, version 3: named model endpoints with sealed credentials.
CREATE TABLE IF NOT EXISTS llm_endpoints (
    id TEXT PRIMARY KEY NOT NULL,
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    wrapped_dek_nonce BLOB NOT NULL,
    wrapped_dek BLOB NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    default_params TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_llm_endpoints_org_name ON llm_endpoints (org_id, name);
CREATE INDEX IF NOT EXISTS idx_llm_endpoints_org ON llm_endpoints (org_id);
CREATE INDEX IF NOT EXISTS idx_llm_endpoints_provider ON llm_endpoints (provider);
)sql";

// Each session's tree is one BLOB. node_count and checkpoint_count sit beside it as plain integer
// columns starting at 0.
constexpr std::string_view kSessions = R"sql(-- quelmo SQLite schema, version 4: chat sessions with their serialized trees.
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY NOT NULL,
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    active_branch TEXT,
    node_count INTEGER NOT NULL DEFAULT 0,
    checkpoint_count INTEGER NOT NULL DEFAULT 0,
    blob BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_org ON sessions (org_id);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions (updated_at);
)sql";

// Three ledgers share one set of counters: one row per organisation, one per (organisation,
// worker_name) and one per (organisation, dag_id). Token counts are integers from 0 and cost_usd
// is REAL from 0.0.
constexpr std::string_view kBudgets = R"sql(-- quelmo SQLite schema, version 5: budget ledgers per organisation, worker and workflow run.
CREATE TABLE IF NOT EXISTS budgets (
    org_id TEXT PRIMARY KEY NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    tokens_in INTEGER NOT NULL DEFAULT 0,
    tokens_out INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS worker_budgets (
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    worker_name TEXT NOT NULL,
    tokens_in INTEGER NOT NULL DEFAULT 0,
    tokens_out INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (org_id, worker_name)
);
CREATE TABLE IF NOT EXISTS dag_budgets (
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    dag_id TEXT NOT NULL,
    tokens_in INTEGER NOT NULL DEFAULT 0,
    tokens_out INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (org_id, dag_id)
);
CREATE INDEX IF NOT EXISTS idx_worker_budgets_org ON worker_budgets (org_id);
CREATE INDEX IF NOT EXISTS idx_dag_budgets_org ON dag_budgets (org_id);
)sql";

// One row per (organisation, extension) holds three JSON lists (fs_paths, network, env_vars), each
// '[]' when not given.
constexpr std::string_view kPermissions = R"sql(-- quelmo SQLite schema, version 6: permission rules per organisation and extension.
CREATE TABLE IF NOT EXISTS permission_rules (
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    extension_id TEXT NOT NULL,
    fs_paths TEXT NOT NULL DEFAULT '[]',
    network TEXT NOT NULL DEFAULT '[]',
    env_vars TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (org_id, extension_id)
);
CREATE INDEX IF NOT EXISTS idx_permission_rules_org ON permission_rules (org_id);
)sql";

// The (org_id, created_at DESC) index matches reading one organisation's entries newest first, and
// the created_at index matches selecting entries by time alone across organisations.
constexpr std::string_view kAuditLog = R"sql(-- quelmo SQLite schema, version 7: the audit log.
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    principal_id TEXT,
    extension_handle TEXT,
    rpc_method TEXT NOT NULL,
    request_summary TEXT NOT NULL DEFAULT '{}',
    response_status TEXT NOT NULL,
    latency_ms INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_org_created ON audit_log (org_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log (created_at);
)sql";

// Webhooks are keyed by (tenant_id, name), so a name is unique only within its tenant.
// dedupe_ttl_secs defaults to 86400 seconds, which is 24 hours.
constexpr std::string_view kDynamicWebhooks = R"sql(-- quelmo SQLite schema, version 8: webhooks created by request.
CREATE TABLE IF NOT EXISTS dynamic_webhooks (
    name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    target TEXT,
    worker_list TEXT,
    response_mode TEXT NOT NULL,
    timeout_ms INTEGER,
    dedupe_header TEXT,
    dedupe_ttl_secs INTEGER NOT NULL DEFAULT 86400,
    description TEXT,
    created_at TEXT NOT NULL,
    last_fired_at TEXT,
    created_by_api_key_id TEXT,
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_dynamic_webhooks_tenant ON dynamic_webhooks (tenant_id);
)sql";

// tenant_id defaults to '' rather than null, so every event has a value in the (tenant_id, name)
// index. The dedupe index covers only events with an idempotency key and is not unique, so equal
// keys are not rejected by the database.
constexpr std::string_view kEventBusEvents = R"sql(-- quelmo SQLite schema, version 9: events accepted by the outbound event bus.
CREATE TABLE IF NOT EXISTS event_bus_events (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    tenant_id TEXT NOT NULL DEFAULT '',
    payload TEXT NOT NULL,
    idempotency_key TEXT,
    emitted_at TEXT NOT NULL,
    scope_extension TEXT,
    scope_worker TEXT,
    scope_dag TEXT
);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_name ON event_bus_events (name);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_tenant_name ON event_bus_events (tenant_id, name);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_emitted_at ON event_bus_events (emitted_at);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_dedupe ON event_bus_events (name, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

// Schedules are keyed by (tenant_id, name). The defaults are tz 'UTC', max_inflight 1 and
// missed_fire_policy 'skip', and last_fired_at has no default.
constexpr std::string_view kDagSchedules = R"sql(-- quelmo SQLite schema, version 10: cron schedules of workflow runs.
CREATE TABLE IF NOT EXISTS dag_schedules (
    name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    source TEXT NOT NULL,
    cron_expr TEXT NOT NULL,
    tz TEXT NOT NULL DEFAULT 'UTC',
    target TEXT,
    worker_list TEXT,
    input_json TEXT,
    max_inflight INTEGER NOT NULL DEFAULT 1,
    missed_fire_policy TEXT NOT NULL DEFAULT 'skip',
    description TEXT,
    last_fired_at TEXT,
    created_at TEXT NOT NULL,
    created_by_api_key_id TEXT,
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_dag_schedules_tenant ON dag_schedules (tenant_id);
)sql";

// Rooms are keyed by (tenant_id, name) and turns by (tenant_id, conversation_name, turn_id).
// turn_timeout_ms defaults to 90000, which is 90 seconds. The turns' unique index counts only
// non-empty idempotency keys, so keyless turns, which take the '' default, never collide. The
// sequence index is not unique.
constexpr std::string_view kConversationTurns = R"sql(-- quelmo SQLite schema, version 11: conversation rooms and their turns.
CREATE TABLE IF NOT EXISTS conversations (
    name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    shape TEXT NOT NULL,
    moderator TEXT,
    policy_kind TEXT NOT NULL,
    policy_callable TEXT,
    participants_json TEXT NOT NULL,
    observers_json TEXT NOT NULL DEFAULT '[]',
    allowed_turn_types_json TEXT NOT NULL,
    terminate_on_json TEXT NOT NULL,
    turn_timeout_ms INTEGER NOT NULL DEFAULT 90000,
    cost_cap_usd REAL,
    token_cap INTEGER,
    allow_late_join INTEGER NOT NULL DEFAULT 1,
    idempotency_required INTEGER NOT NULL DEFAULT 0,
    participant_crash_policy TEXT NOT NULL DEFAULT 'auto_pass',
    id_scheme TEXT NOT NULL DEFAULT 'ulid',
    transcript_persist TEXT NOT NULL DEFAULT 'memory',
    publish_to_bus INTEGER NOT NULL DEFAULT 0,
    cost_used_usd REAL NOT NULL DEFAULT 0.0,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    turns_recorded INTEGER NOT NULL DEFAULT 0,
    terminated INTEGER NOT NULL DEFAULT 0,
    termination_reason TEXT,
    created_at TEXT NOT NULL,
    terminated_at TEXT,
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_conversations_tenant ON conversations (tenant_id);
CREATE TABLE IF NOT EXISTS conversation_turns (
    turn_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    conversation_name TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    event_kind TEXT NOT NULL DEFAULT 'turn',
    sender TEXT NOT NULL,
    addressees_json TEXT NOT NULL DEFAULT '[]',
    turn_type TEXT NOT NULL,
    in_reply_to TEXT,
    text TEXT NOT NULL DEFAULT '',
    payload_json TEXT,
    tokens_used INTEGER,
    cost_usd REAL,
    idempotency_key TEXT NOT NULL DEFAULT '',
    lifecycle_kind TEXT,
    lifecycle_payload_json TEXT,
    emitted_at TEXT NOT NULL,
    PRIMARY KEY (tenant_id, conversation_name, turn_id)
);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_seq ON conversation_turns (tenant_id, conversation_name, sequence);
CREATE UNIQUE INDEX IF NOT EXISTS idx_conversation_turns_idempotency ON conversation_turns (tenant_id, conversation_name, idempotency_key) WHERE idempotency_key <> '';
)sql";

// decision starts as 'pending'. The (decision, expires_at) index lets a scan find rows in one
// decision state ordered by expiry.
constexpr std::string_view kPendingApprovals = R"sql(-- quelmo SQLite schema, version 12: parked human-in-the-loop approvals.
CREATE TABLE IF NOT EXISTS pending_approvals (
    approval_id TEXT NOT NULL PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    extension_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    target_name TEXT NOT NULL,
    args_hash TEXT NOT NULL,
    arguments_json TEXT NOT NULL,
    decision TEXT NOT NULL DEFAULT 'pending',
    reason TEXT,
    requested_at TEXT NOT NULL,
    decided_at TEXT,
    expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_approvals_tenant ON pending_approvals (tenant_id);
CREATE INDEX IF NOT EXISTS idx_pending_approvals_recovery ON pending_approvals (decision, expires_at);
)sql";

// dag_node_events refers to dag_runs with no ON DELETE action, so removing a run leaves its events
// to be removed by the caller. Completed runs are indexed by completed_at, and events by (run_id,
// created_at) and by (run_id, node_name, attempt).
constexpr std::string_view kDagRuns = R"sql(-- quelmo SQLite schema, version 13: durable workflow runs and their node events.
CREATE TABLE IF NOT EXISTS dag_runs (
    run_id TEXT NOT NULL PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    status TEXT NOT NULL,
    submission_blob TEXT NOT NULL,
    was_resumed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT NULL,
    last_resumed_at TEXT NULL,
    created_by_api_key_id TEXT NULL
);
CREATE TABLE IF NOT EXISTS dag_node_events (
    event_id TEXT NOT NULL PRIMARY KEY,
    run_id TEXT NOT NULL,
    node_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    attempt INTEGER NOT NULL DEFAULT 1,
    input_blob TEXT NULL,
    output_blob TEXT NULL,
    error_blob TEXT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (run_id) REFERENCES dag_runs(run_id)
);
CREATE INDEX IF NOT EXISTS idx_dag_runs_tenant_status ON dag_runs (tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_dag_runs_completed_at ON dag_runs (completed_at);
CREATE INDEX IF NOT EXISTS idx_dag_node_events_run ON dag_node_events (run_id, created_at);
CREATE INDEX IF NOT EXISTS idx_dag_node_events_node ON dag_node_events (run_id, node_name, attempt);
)sql";

// The declared size 13 must match the entry count. Numbers run from 1 to 13 in order with no gaps,
// and a new script goes at the end with the next number.
constexpr std::array<sql::Migration, 13> kMigrations = {{
    {1, "init", kInit},
    {2, "api keys", kApiKeys},
    {3, "llm endpoints", kLlmEndpoints},
    {4, "sessions", kSessions},
    {5, "budgets", kBudgets},
    {6, "permissions", kPermissions},
    {7, "audit log", kAuditLog},
    {8, "dynamic webhooks", kDynamicWebhooks},
    {9, "event bus events", kEventBusEvents},
    {10, "dag schedules", kDagSchedules},
    {11, "conversation turns", kConversationTurns},
    {12, "pending approvals", kPendingApprovals},
    {13, "dag runs", kDagRuns},
}};

}  // namespace

// The span views the static constexpr array, so it stays valid for the whole program.
std::span<const sql::Migration> migrations() { return kMigrations; }

}  // namespace agent_storage::sqlite
