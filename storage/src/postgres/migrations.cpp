/*
 * Holds the PostgreSQL schema as thirteen SQL scripts in compile-time string views, one per family
 * of records. Each script is paired with a version number and a description in a fixed array that
 * migrations() hands out as a span. Nothing here runs a script; the caller gives the span to a
 * migration runner, which executes the text of each version. Every table with an org_id column
 * references orgs(id) with ON DELETE CASCADE, so deleting an organisation deletes those rows too,
 * while tables keyed by tenant_id carry no foreign key and keep their rows.
 */
#include "postgres/migrations.hpp"

#include <array>

namespace agent_storage::postgres {

namespace {

// The partial unique index covers only rows with is_default = 1, so at most one organisation can
// be the default while any number hold 0. orgs.cpp recognises a name clash by the index name
// idx_orgs_name, so renaming that index would turn name clashes into plain query failures.
// is_default is a 32-bit INTEGER, which matches the int32 read in orgs.cpp.
constexpr std::string_view kInit = R"sql(-- quelmo PostgreSQL schema, version 1: organisations, the tenants of the keyed families.
-- Text columns use collation "C" throughout: byte order, as SQLite compares.
CREATE TABLE IF NOT EXISTS orgs (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    name TEXT COLLATE "C" NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT COLLATE "C" NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_orgs_name ON orgs (name);
CREATE UNIQUE INDEX IF NOT EXISTS idx_orgs_single_default ON orgs (is_default) WHERE is_default = 1;
)sql";

// Each key belongs to one organisation and goes with it on removal. The key_prefix index is not
// unique, so a lookup by prefix can return more than one row. revoked_at and last_used_at are the
// only nullable columns and have no default, so they are NULL unless the insert sets them.
constexpr std::string_view kApiKeys = R"sql(-- quelmo PostgreSQL schema, version 2: API keys (prefix and hash only).
CREATE TABLE IF NOT EXISTS api_keys (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    name TEXT COLLATE "C" NOT NULL,
    scope TEXT COLLATE "C" NOT NULL,
    key_prefix TEXT COLLATE "C" NOT NULL,
    hash TEXT COLLATE "C" NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL,
    revoked_at TEXT COLLATE "C",
    last_used_at TEXT COLLATE "C"
);
CREATE INDEX IF NOT EXISTS idx_api_keys_org_id ON api_keys (org_id);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys (key_prefix);
CREATE INDEX IF NOT EXISTS idx_api_keys_revoked ON api_keys (revoked_at);
)sql";

// Endpoint names are unique within an organisation only: the same name in two organisations is two
// rows, while a second insert of an existing (org_id, name) pair fails with a unique violation.
// All four BYTEA columns are required, and tags and default_params default to '[]' and '{}'.
constexpr std::string_view kLlmEndpoints = R"sql(-- quelmo PostgreSQL schema, version 3: named model endpoints with sealed credentials.
CREATE TABLE IF NOT EXISTS llm_endpoints (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    name TEXT COLLATE "C" NOT NULL,
    provider TEXT COLLATE "C" NOT NULL,
    model TEXT COLLATE "C" NOT NULL,
    nonce BYTEA NOT NULL,
    ciphertext BYTEA NOT NULL,
    wrapped_dek_nonce BYTEA NOT NULL,
    wrapped_dek BYTEA NOT NULL,
    tags TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    default_params TEXT COLLATE "C" NOT NULL DEFAULT '{}',
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_llm_endpoints_org_name ON llm_endpoints (org_id, name);
CREATE INDEX IF NOT EXISTS idx_llm_endpoints_org ON llm_endpoints (org_id);
CREATE INDEX IF NOT EXISTS idx_llm_endpoints_provider ON llm_endpoints (provider);
)sql";

// A session's tree is one BYTEA blob, and node_count and checkpoint_count sit in their own
// columns, so a query can read or filter them without touching the blob. Both counts start at 0
// and active_branch may be NULL. The updated_at index serves ordering or bounding sessions by last
// change across all organisations.
constexpr std::string_view kSessions = R"sql(-- quelmo PostgreSQL schema, version 4: chat sessions with their serialized trees.
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    active_branch TEXT COLLATE "C",
    node_count BIGINT NOT NULL DEFAULT 0,
    checkpoint_count BIGINT NOT NULL DEFAULT 0,
    blob BYTEA NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_org ON sessions (org_id);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions (updated_at);
)sql";

// Three ledgers share the same counter columns and differ only in key: one row per organisation,
// one per (organisation, worker_name) and one per (organisation, dag_id), so each key has a single
// running row, not a history. Token counters are 64-bit integers while cost_usd is a double, so
// summed costs carry floating-point rounding: 0.1 added three times is not exactly 0.3.
constexpr std::string_view kBudgets = R"sql(-- quelmo PostgreSQL schema, version 5: budget ledgers per organisation, worker and workflow run.
CREATE TABLE IF NOT EXISTS budgets (
    org_id TEXT COLLATE "C" PRIMARY KEY NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    tokens_in BIGINT NOT NULL DEFAULT 0,
    tokens_out BIGINT NOT NULL DEFAULT 0,
    cache_read_tokens BIGINT NOT NULL DEFAULT 0,
    cache_write_tokens BIGINT NOT NULL DEFAULT 0,
    cost_usd DOUBLE PRECISION NOT NULL DEFAULT 0.0,
    updated_at TEXT COLLATE "C" NOT NULL
);
CREATE TABLE IF NOT EXISTS worker_budgets (
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    worker_name TEXT COLLATE "C" NOT NULL,
    tokens_in BIGINT NOT NULL DEFAULT 0,
    tokens_out BIGINT NOT NULL DEFAULT 0,
    cache_read_tokens BIGINT NOT NULL DEFAULT 0,
    cache_write_tokens BIGINT NOT NULL DEFAULT 0,
    cost_usd DOUBLE PRECISION NOT NULL DEFAULT 0.0,
    updated_at TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (org_id, worker_name)
);
CREATE TABLE IF NOT EXISTS dag_budgets (
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    dag_id TEXT COLLATE "C" NOT NULL,
    tokens_in BIGINT NOT NULL DEFAULT 0,
    tokens_out BIGINT NOT NULL DEFAULT 0,
    cache_read_tokens BIGINT NOT NULL DEFAULT 0,
    cache_write_tokens BIGINT NOT NULL DEFAULT 0,
    cost_usd DOUBLE PRECISION NOT NULL DEFAULT 0.0,
    updated_at TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (org_id, dag_id)
);
CREATE INDEX IF NOT EXISTS idx_worker_budgets_org ON worker_budgets (org_id);
CREATE INDEX IF NOT EXISTS idx_dag_budgets_org ON dag_budgets (org_id);
)sql";

// One rule row per (organisation, extension), so a second rule for the same pair fails on the
// primary key. The three lists are text columns that hold '[]' when the insert leaves them out.
constexpr std::string_view kPermissions = R"sql(-- quelmo PostgreSQL schema, version 6: permission rules per organisation and extension.
CREATE TABLE IF NOT EXISTS permission_rules (
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    extension_id TEXT COLLATE "C" NOT NULL,
    fs_paths TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    network TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    env_vars TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (org_id, extension_id)
);
CREATE INDEX IF NOT EXISTS idx_permission_rules_org ON permission_rules (org_id);
)sql";

// The (org_id, created_at DESC) index matches a newest-first listing for one organisation, and the
// created_at index matches scans by age across all organisations. principal_id and
// extension_handle may be NULL, while rpc_method, response_status and latency_ms are required.
constexpr std::string_view kAuditLog = R"sql(-- quelmo PostgreSQL schema, version 7: the audit log.
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    org_id TEXT COLLATE "C" NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
    principal_id TEXT COLLATE "C",
    extension_handle TEXT COLLATE "C",
    rpc_method TEXT COLLATE "C" NOT NULL,
    request_summary TEXT COLLATE "C" NOT NULL DEFAULT '{}',
    response_status TEXT COLLATE "C" NOT NULL,
    latency_ms BIGINT NOT NULL,
    created_at TEXT COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_org_created ON audit_log (org_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log (created_at);
)sql";

// Webhooks are keyed by (tenant_id, name), so a name can repeat across tenants but not within one.
// tenant_id has no foreign key to orgs, so removing an organisation leaves these rows in place.
// dedupe_ttl_secs defaults to 86400 seconds, one day; timeout_ms has no default and may be NULL.
constexpr std::string_view kDynamicWebhooks = R"sql(-- quelmo PostgreSQL schema, version 8: webhooks created by request.
CREATE TABLE IF NOT EXISTS dynamic_webhooks (
    name TEXT COLLATE "C" NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    target TEXT COLLATE "C",
    worker_list TEXT COLLATE "C",
    response_mode TEXT COLLATE "C" NOT NULL,
    timeout_ms BIGINT,
    dedupe_header TEXT COLLATE "C",
    dedupe_ttl_secs BIGINT NOT NULL DEFAULT 86400,
    description TEXT COLLATE "C",
    created_at TEXT COLLATE "C" NOT NULL,
    last_fired_at TEXT COLLATE "C",
    created_by_api_key_id TEXT COLLATE "C",
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_dynamic_webhooks_tenant ON dynamic_webhooks (tenant_id);
)sql";

// The dedupe index is partial and not unique. It covers only rows that carry an idempotency_key
// and speeds lookups by (name, key), but the database accepts two events with the same pair,
// unlike the unique index on conversation turns. Listings by name use either the name index across
// tenants or the (tenant_id, name) index within one tenant.
constexpr std::string_view kEventBusEvents = R"sql(-- quelmo PostgreSQL schema, version 9: events accepted by the outbound event bus.
CREATE TABLE IF NOT EXISTS event_bus_events (
    id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    name TEXT COLLATE "C" NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL DEFAULT '',
    payload TEXT COLLATE "C" NOT NULL,
    idempotency_key TEXT COLLATE "C",
    emitted_at TEXT COLLATE "C" NOT NULL,
    scope_extension TEXT COLLATE "C",
    scope_worker TEXT COLLATE "C",
    scope_dag TEXT COLLATE "C"
);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_name ON event_bus_events (name);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_tenant_name ON event_bus_events (tenant_id, name);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_emitted_at ON event_bus_events (emitted_at);
CREATE INDEX IF NOT EXISTS idx_event_bus_events_dedupe ON event_bus_events (name, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

// A schedule inserted without these columns gets tz 'UTC', max_inflight 1 and missed_fire_policy
// 'skip'. Like webhooks, schedules are keyed by (tenant_id, name) with no foreign key to orgs, and
// last_fired_at starts NULL.
constexpr std::string_view kDagSchedules = R"sql(-- quelmo PostgreSQL schema, version 10: cron schedules of workflow runs.
CREATE TABLE IF NOT EXISTS dag_schedules (
    name TEXT COLLATE "C" NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    source TEXT COLLATE "C" NOT NULL,
    cron_expr TEXT COLLATE "C" NOT NULL,
    tz TEXT COLLATE "C" NOT NULL DEFAULT 'UTC',
    target TEXT COLLATE "C",
    worker_list TEXT COLLATE "C",
    input_json TEXT COLLATE "C",
    max_inflight BIGINT NOT NULL DEFAULT 1,
    missed_fire_policy TEXT COLLATE "C" NOT NULL DEFAULT 'skip',
    description TEXT COLLATE "C",
    last_fired_at TEXT COLLATE "C",
    created_at TEXT COLLATE "C" NOT NULL,
    created_by_api_key_id TEXT COLLATE "C",
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_dag_schedules_tenant ON dag_schedules (tenant_id);
)sql";

// Turns point at their conversation only by (tenant_id, conversation_name), with no foreign key,
// so deleting a conversation leaves its turns. The idempotency index is unique but skips rows
// whose key is '', so any number of turns may share that value while any other key appears at most
// once per conversation. The sequence index is not unique. turn_timeout_ms defaults to 90000, that
// is 90 seconds.
constexpr std::string_view kConversationTurns = R"sql(-- quelmo PostgreSQL schema, version 11: conversation rooms and their turns.
CREATE TABLE IF NOT EXISTS conversations (
    name TEXT COLLATE "C" NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    shape TEXT COLLATE "C" NOT NULL,
    moderator TEXT COLLATE "C",
    policy_kind TEXT COLLATE "C" NOT NULL,
    policy_callable TEXT COLLATE "C",
    participants_json TEXT COLLATE "C" NOT NULL,
    observers_json TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    allowed_turn_types_json TEXT COLLATE "C" NOT NULL,
    terminate_on_json TEXT COLLATE "C" NOT NULL,
    turn_timeout_ms BIGINT NOT NULL DEFAULT 90000,
    cost_cap_usd DOUBLE PRECISION,
    token_cap BIGINT,
    allow_late_join BOOLEAN NOT NULL DEFAULT TRUE,
    idempotency_required BOOLEAN NOT NULL DEFAULT FALSE,
    participant_crash_policy TEXT COLLATE "C" NOT NULL DEFAULT 'auto_pass',
    id_scheme TEXT COLLATE "C" NOT NULL DEFAULT 'ulid',
    transcript_persist TEXT COLLATE "C" NOT NULL DEFAULT 'memory',
    publish_to_bus BOOLEAN NOT NULL DEFAULT FALSE,
    cost_used_usd DOUBLE PRECISION NOT NULL DEFAULT 0.0,
    tokens_used BIGINT NOT NULL DEFAULT 0,
    turns_recorded BIGINT NOT NULL DEFAULT 0,
    terminated BOOLEAN NOT NULL DEFAULT FALSE,
    termination_reason TEXT COLLATE "C",
    created_at TEXT COLLATE "C" NOT NULL,
    terminated_at TEXT COLLATE "C",
    PRIMARY KEY (tenant_id, name)
);
CREATE INDEX IF NOT EXISTS idx_conversations_tenant ON conversations (tenant_id);
CREATE TABLE IF NOT EXISTS conversation_turns (
    turn_id TEXT COLLATE "C" NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    conversation_name TEXT COLLATE "C" NOT NULL,
    sequence BIGINT NOT NULL,
    event_kind TEXT COLLATE "C" NOT NULL DEFAULT 'turn',
    sender TEXT COLLATE "C" NOT NULL,
    addressees_json TEXT COLLATE "C" NOT NULL DEFAULT '[]',
    turn_type TEXT COLLATE "C" NOT NULL,
    in_reply_to TEXT COLLATE "C",
    text TEXT COLLATE "C" NOT NULL DEFAULT '',
    payload_json TEXT COLLATE "C",
    tokens_used BIGINT,
    cost_usd DOUBLE PRECISION,
    idempotency_key TEXT COLLATE "C" NOT NULL DEFAULT '',
    lifecycle_kind TEXT COLLATE "C",
    lifecycle_payload_json TEXT COLLATE "C",
    emitted_at TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (tenant_id, conversation_name, turn_id)
);
CREATE INDEX IF NOT EXISTS idx_conversation_turns_seq ON conversation_turns (tenant_id, conversation_name, sequence);
CREATE UNIQUE INDEX IF NOT EXISTS idx_conversation_turns_idempotency ON conversation_turns (tenant_id, conversation_name, idempotency_key) WHERE idempotency_key <> '';
)sql";

// An approval starts with decision 'pending' and with reason and decided_at NULL, while expires_at
// is required. The (decision, expires_at) index lets one scan select rows by decision and order or
// bound them by expiry.
constexpr std::string_view kPendingApprovals = R"sql(-- quelmo PostgreSQL schema, version 12: parked human-in-the-loop approvals.
CREATE TABLE IF NOT EXISTS pending_approvals (
    approval_id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    extension_id TEXT COLLATE "C" NOT NULL,
    target_kind TEXT COLLATE "C" NOT NULL,
    target_name TEXT COLLATE "C" NOT NULL,
    args_hash TEXT COLLATE "C" NOT NULL,
    arguments_json TEXT COLLATE "C" NOT NULL,
    decision TEXT COLLATE "C" NOT NULL DEFAULT 'pending',
    reason TEXT COLLATE "C",
    requested_at TEXT COLLATE "C" NOT NULL,
    decided_at TEXT COLLATE "C",
    expires_at TEXT COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_approvals_tenant ON pending_approvals (tenant_id);
CREATE INDEX IF NOT EXISTS idx_pending_approvals_recovery ON pending_approvals (decision, expires_at);
)sql";

// The (run_id, created_at) index returns one run's node events in time order, and (run_id,
// node_name, attempt) finds a node's attempts, which start at 1. completed_at stays NULL until
// set, and the completed_at index includes those NULL rows as well.
constexpr std::string_view kDagRuns = R"sql(-- quelmo PostgreSQL schema, version 13: durable workflow runs and their node events.
-- A run that still has node events cannot be deleted: the foreign key has no ON DELETE action.
CREATE TABLE IF NOT EXISTS dag_runs (
    run_id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    tenant_id TEXT COLLATE "C" NOT NULL,
    status TEXT COLLATE "C" NOT NULL,
    submission_blob TEXT COLLATE "C" NOT NULL,
    was_resumed BIGINT NOT NULL DEFAULT 0,
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    completed_at TEXT COLLATE "C" NULL,
    last_resumed_at TEXT COLLATE "C" NULL,
    created_by_api_key_id TEXT COLLATE "C" NULL
);
CREATE TABLE IF NOT EXISTS dag_node_events (
    event_id TEXT COLLATE "C" PRIMARY KEY NOT NULL,
    run_id TEXT COLLATE "C" NOT NULL,
    node_name TEXT COLLATE "C" NOT NULL,
    kind TEXT COLLATE "C" NOT NULL,
    attempt BIGINT NOT NULL DEFAULT 1,
    input_blob TEXT COLLATE "C" NULL,
    output_blob TEXT COLLATE "C" NULL,
    error_blob TEXT COLLATE "C" NULL,
    created_at TEXT COLLATE "C" NOT NULL,
    CONSTRAINT fk_dag_node_events_run FOREIGN KEY (run_id) REFERENCES dag_runs(run_id)
);
CREATE INDEX IF NOT EXISTS idx_dag_runs_tenant_status ON dag_runs (tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_dag_runs_completed_at ON dag_runs (completed_at);
CREATE INDEX IF NOT EXISTS idx_dag_node_events_run ON dag_node_events (run_id, created_at);
CREATE INDEX IF NOT EXISTS idx_dag_node_events_node ON dag_node_events (run_id, node_name, attempt);
)sql";

// Versions run from 1 to 13 in array order, and each description is stored in the tracking table's
// description column. The size is part of the type: a 14th entry without raising it fails to
// compile, while a size larger than the entries given leaves trailing entries value-initialised.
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

// The span views a static array, so it stays valid for the whole program and the caller owns
// nothing.
std::span<const sql::Migration> migrations() { return kMigrations; }

}  // namespace agent_storage::postgres
