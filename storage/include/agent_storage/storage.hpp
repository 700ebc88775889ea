#pragma once

// The one persistence interface of the runtime: 76 asynchronous operations over organisations,
// API keys, model endpoints, sessions, budgets, permission rules, the audit log, dynamic
// webhooks, event-bus events, schedules, durable runs, conversations and approvals. One object
// per database, opened by `open` and shared by every database-backed store for the life of the
// process; it holds only its connection pool (no cache), so every operation reads and writes
// the database. The SQL of each operation belongs to the backends, which behave alike.
//
// Conventions every operation keeps:
// - Each operation returns its result or a `StorageError`; none throws. Operations may be
//   called from any number of tasks at once; each one's driver calls run on the blocking pool,
//   never on the I/O threads, and no operation holds a lock of its caller.
// - Texts and request records are taken by value (the coroutine keeps its own copies).
// - Where the store makes a record it gives it a new version-4 UUID (lower-case, hyphenated):
//   organisations, API keys, endpoints and audit records. The other families take the
//   caller's identifiers.
// - Every time is written as RFC 3339 text in UTC: seconds, a fraction only when not zero (3, 6
//   or 9 digits, the fewest that hold it) and the offset "+00:00"; so ordering by the stored
//   text orders by time. Reading accepts any RFC 3339 offset; other text is InvariantViolation
//   "timestamp column is not RFC3339" (detail "value").
// - Codes: a statement, fetch, column read or wait for a connection that fails is QueryFailed
//   ("sqlite query failed" / "postgres query failed"); a row that must exist and does not is
//   NotFound; a unique key already taken, or a rule of the data, is Conflict; stored data that
//   does not fit the model is InvariantViolation; only `migrate` reports MigrationFailed. Every
//   NotFound and Conflict names the lookup keys in its details. A duplicate key is recognised
//   by the driver's error code (SQLite's PRIMARYKEY and UNIQUE constraint codes, PostgreSQL's
//   SQLSTATE 23505), never by the English text; NOT NULL, CHECK and foreign-key failures are
//   QueryFailed, not Conflict.
// - Retrying: a QueryFailed is retryable (a failed statement, a busy file, a lost connection,
//   a wait for a connection that timed out) except when the database refused the write for
//   breaking an integrity constraint of the schema: NOT NULL, CHECK, a foreign key (such as an
//   organisation that does not exist), or a unique key that the operation does not report as
//   Conflict (such as a repeated node-event id). Repeating such a write meets the same refusal.
//   Every other code is not retryable.
// - A listing decodes every row and fails whole on the first row that does not decode (the one
//   scan of pending approvals for recovery hands each row back with its own outcome instead).
// - Multi-statement operations are atomic: charging and resetting budgets, deleting a
//   conversation with its turns, pruning runs with their events, assigning a turn's sequence,
//   and rotating endpoint credentials all commit whole or not at all.
//
// Where the two descriptions of this interface differ, it takes the one that only adds:
// `list_llm_endpoints` takes an optional tag; `rename_llm_endpoint` returns the renamed record;
// `upsert_session` returns the row as read back. Sessions are addressed by (organisation, id),
// so one organisation can neither read nor move another's session, and the event-bus
// idempotency lookup matches the tenant as well as the name and the key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_crypto/envelope.hpp"
#include "agent_crypto/kek.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/api_keys.hpp"
#include "agent_storage/audit_log.hpp"
#include "agent_storage/budgets.hpp"
#include "agent_storage/conversations.hpp"
#include "agent_storage/dag_runs.hpp"
#include "agent_storage/dag_schedules.hpp"
#include "agent_storage/dynamic_webhooks.hpp"
#include "agent_storage/error.hpp"
#include "agent_storage/event_bus_events.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "agent_storage/orgs.hpp"
#include "agent_storage/pending_approvals.hpp"
#include "agent_storage/permissions.hpp"
#include "agent_storage/sessions.hpp"

namespace agent_storage {

using error::StorageError;
using error::StorageErrorCode;
using Timestamp = agent_proto::time::Timestamp;

// The result of one storage operation.
template <typename T>
using StorageResult = agent_async::Task<std::expected<T, StorageError>>;

// The number of operations of the interface.
inline constexpr int kStorageOperationCount = 75;

class Storage {
 public:
  virtual ~Storage() = default;

  // ---- Schema and organisations (slots 0 to 6).

  // Applies every migration the database has not recorded (each in its own transaction), then
  // inserts the default organisation (name "default") when none is marked default. Refuses,
  // applying nothing further, a recorded migration whose checksum differs from the built-in
  // one, a half-applied migration and a recorded version the program does not have. Stores of
  // one database may migrate at the same time, also from several processes: the migrations run
  // one store after the other, and a store whose insert of the default organisation loses to
  // another's finds that one and succeeds. Errors: MigrationFailed "{access layer} migrator
  // failed" (no details, the runner's error as source); QueryFailed when seeding fails, not
  // retryable when an organisation that is not marked default holds the name "default".
  // Called again, it applies and inserts nothing.
  virtual StorageResult<void> migrate() = 0;
  // The id of the default organisation. Errors: InvariantViolation "default org row missing
  // after migrate()" (no details) when none is marked default.
  virtual StorageResult<std::string> default_org_id() = 0;
  // The number of organisations.
  virtual StorageResult<std::int64_t> org_count() = 0;
  // Adds an organisation (new UUID, not default, created now) and returns it as built.
  // Errors: Conflict "org name already exists" (detail "name") when the name is taken.
  virtual StorageResult<orgs::OrgRecord> create_org(std::string name) = 0;
  // All organisations, oldest `created_at` first.
  virtual StorageResult<std::vector<orgs::OrgRecord>> list_orgs() = 0;
  // Renames an organisation and returns it as read back. Errors: Conflict "org name already
  // exists" (detail "name" = the new name); NotFound "org not found for rename" (detail "id").
  virtual StorageResult<orgs::OrgRecord> rename_org(std::string id, std::string new_name) = 0;
  // Removes a non-default organisation with every row it owns (keys, endpoints, sessions,
  // budget ledgers, permission rules, audit records). Errors: NotFound "org not found for
  // remove" (detail "id"); Conflict "cannot remove the default org, rename it instead, or flip
  // QUELMO_MULTI_TENANT off first" (detail "id"), nothing deleted.
  virtual StorageResult<void> remove_org(std::string id) = 0;

  // ---- API keys (slots 7 to 12). A stored scope text the parser rejects fails any operation
  // returning keys with InvariantViolation "scope column has unknown value" (detail "scope").

  // Stores a new key (new UUID, created now, neither revoked nor used) and returns it as built.
  virtual StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) = 0;
  // The organisation's keys, revoked ones included, newest `created_at` first.
  virtual StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) = 0;
  // Unrevoked keys of any organisation whose prefix equals `key_prefix` exactly; no stated order.
  virtual StorageResult<std::vector<api_keys::ApiKeyRecord>> find_api_keys_by_prefix(std::string key_prefix) = 0;
  // Stamps `revoked_at` now. Errors: NotFound "api key not found or already revoked" (detail
  // "id").
  virtual StorageResult<void> revoke_api_key(std::string id) = 0;
  // Sets a new prefix and hash, clears `revoked_at` and `last_used_at`, and returns the key as
  // read back. Errors: NotFound "api key to rotate not found" (detail "id").
  virtual StorageResult<api_keys::ApiKeyRecord> rotate_api_key(std::string id, std::string key_prefix,
                                                               std::string hash) = 0;
  // Stamps `last_used_at` now; an unknown id changes nothing and succeeds.
  virtual StorageResult<void> touch_api_key_last_used(std::string id) = 0;

  // ---- Model endpoints (slots 13 to 19).

  // Stores a named endpoint (new UUID, created and updated now) and returns it as built.
  // Errors: Conflict "llm endpoint name already exists in this org" (detail "name"); JSON
  // failure of the tags or parameters (nothing inserted).
  virtual StorageResult<llm_endpoints::LlmEndpointRecord> create_llm_endpoint(
      llm_endpoints::CreateLlmEndpointRequest request) = 0;
  // The organisation's endpoints, oldest `created_at` first; with `tag`, only those whose tags
  // contain it exactly.
  virtual StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> list_llm_endpoints(
      std::string org_id, std::optional<std::string> tag) = 0;
  // One endpoint by organisation and exact name. Errors: NotFound "llm endpoint not found"
  // (details "org_id", "name").
  virtual StorageResult<llm_endpoints::LlmEndpointRecord> get_llm_endpoint(std::string org_id, std::string name) = 0;
  // The sealed credential of the endpoint with that id. Errors: NotFound "llm endpoint not
  // found" (detail "id").
  virtual StorageResult<agent_crypto::envelope::Envelope> get_llm_endpoint_envelope(std::string id) = 0;
  // Renames an endpoint (stamping `updated_at`) and returns it under its new name. Errors:
  // Conflict "llm endpoint name already exists in this org" (detail "name" = `to`); NotFound
  // "llm endpoint not found for rename" (details "org_id", "from").
  virtual StorageResult<llm_endpoints::LlmEndpointRecord> rename_llm_endpoint(std::string org_id, std::string from,
                                                                              std::string to) = 0;
  // Removes an endpoint. Errors: NotFound "llm endpoint not found for remove" (details
  // "org_id", "name").
  virtual StorageResult<void> remove_llm_endpoint(std::string org_id, std::string name) = 0;
  // Seals `plaintext` anew (fresh data key and nonces each time) into every endpoint of the
  // organisation that matches the filter, oldest first, stamping `updated_at`; returns the
  // rotated records in that order (empty, nothing written, when none matches). All or
  // nothing: a failure leaves every endpoint as it was. Errors: InvariantViolation "failed to
  // seal new plaintext key during rotate" (the CryptoError as source). `kek` and `plaintext`
  // are borrowed until the returned task completes.
  virtual StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> rotate_llm_endpoints_by_filter(
      llm_endpoints::RotateByFilterRequest request, const agent_crypto::kek::Kek& kek,
      std::span<const std::uint8_t> plaintext) = 0;

  // ---- Sessions (slots 20 to 23), addressed by (organisation, id).

  // Inserts the session, or replaces the stored session of the same organisation and id
  // (keeping its `created_at`), and returns the row as read back. Errors: Conflict "session id
  // belongs to another org" (details "id", "org_id") when another organisation holds the id,
  // nothing written; QueryFailed (not retryable) for an organisation that does not exist.
  virtual StorageResult<sessions::SessionBlobRecord> upsert_session(sessions::UpsertSessionRequest request) = 0;
  // One session with its blob. Errors: NotFound "session not found" (details "id", "org_id").
  virtual StorageResult<sessions::SessionBlobRecord> load_session(std::string org_id, std::string id) = 0;
  // The organisation's sessions without blobs, ascending by `id` as text.
  virtual StorageResult<std::vector<sessions::SessionMetaRow>> list_sessions(std::string org_id) = 0;
  // Deletes a session. Errors: NotFound "session not found for delete" (details "id",
  // "org_id").
  virtual StorageResult<void> delete_session(std::string org_id, std::string id) = 0;

  // ---- Budget ledgers (slots 24 to 30).

  // In one transaction adds `usage` to the organisation's cumulative row and, when named, to
  // the worker's and the workflow's rows (creating each at the usage, stamping `updated_at`
  // with one reading of the clock); returns the totals after the charge.
  virtual StorageResult<budgets::BudgetChargeTotals> charge_budget(std::string org_id, budgets::BudgetScopeRow scope,
                                                                   budgets::BudgetUsage usage) = 0;
  // The organisation's cumulative totals; zeros when it has no row.
  virtual StorageResult<budgets::BudgetUsage> load_cumulative_budget(std::string org_id) = 0;
  // One worker's totals; zeros when it has no row.
  virtual StorageResult<budgets::BudgetUsage> load_worker_budget(std::string org_id, std::string worker_name) = 0;
  // One workflow run's totals; zeros when it has no row.
  virtual StorageResult<budgets::BudgetUsage> load_dag_budget(std::string org_id, std::string dag_id) = 0;
  // The organisation's worker rows, ascending by worker name.
  virtual StorageResult<std::vector<budgets::DagBudgetRow>> list_worker_budgets(std::string org_id) = 0;
  // The organisation's workflow rows, ascending by run id.
  virtual StorageResult<std::vector<budgets::DagBudgetRow>> list_dag_budgets(std::string org_id) = 0;
  // In one transaction removes the organisation's rows from the three ledgers.
  virtual StorageResult<void> reset_budgets(std::string org_id) = 0;

  // ---- Permission rules (slots 31 to 34).

  // Inserts the rule (created and updated now) or replaces its three lists and `updated_at`,
  // and returns it as read back. Errors: InvariantViolation "permission row missing after
  // upsert" (details "org_id", "extension_id").
  virtual StorageResult<permissions::PermissionRuleRecord> upsert_permission_rule(
      permissions::UpsertPermissionRuleRequest request) = 0;
  // One rule, or none.
  virtual StorageResult<std::optional<permissions::PermissionRuleRecord>> get_permission_rule(
      std::string org_id, std::string extension_id) = 0;
  // The organisation's rules, ascending by extension id.
  virtual StorageResult<std::vector<permissions::PermissionRuleRecord>> list_permission_rules(std::string org_id) = 0;
  // Deletes a rule. Errors: NotFound "permission rule not found for delete" (details "org_id",
  // "extension_id").
  virtual StorageResult<void> remove_permission_rule(std::string org_id, std::string extension_id) = 0;

  // ---- Audit log (slots 35 to 37).

  // Appends a record (new UUID, created now) and returns it.
  virtual StorageResult<audit_log::AuditLogRecord> append_audit_log(audit_log::AppendAuditLogRequest request) = 0;
  // The organisation's records strictly after `after` (when given), ascending by
  // `created_at`, at most `limit` (none for a limit of zero or less).
  virtual StorageResult<std::vector<audit_log::AuditLogRecord>> list_audit_log(std::string org_id,
                                                                             std::optional<Timestamp> after,
                                                                             std::int64_t limit) = 0;
  // Removes every record of every organisation created before `cutoff`, in batches of a bounded
  // number of rows, each committed on its own (a failed batch fails the prune and leaves the
  // batches before it done); returns how many.
  virtual StorageResult<std::uint64_t> prune_audit_log_before(Timestamp cutoff) = 0;

  // ---- Dynamic webhooks (slots 38 to 42).

  // Stores a webhook (created now, never fired) and returns it as built. Errors: Conflict
  // "dynamic webhook already exists" (details "name", "tenant_id").
  virtual StorageResult<dynamic_webhooks::DynamicWebhookRecord> create_dynamic_webhook(
      dynamic_webhooks::CreateDynamicWebhookRequest request) = 0;
  // One webhook, or none.
  virtual StorageResult<std::optional<dynamic_webhooks::DynamicWebhookRecord>> get_dynamic_webhook(
      std::string tenant_id, std::string name) = 0;
  // The webhooks of a tenant, or of all tenants, ordered by tenant, then name.
  virtual StorageResult<std::vector<dynamic_webhooks::DynamicWebhookRecord>> list_dynamic_webhooks(
      std::optional<std::string> tenant_id) = 0;
  // Deletes a webhook. Errors: NotFound "dynamic webhook not found for delete" (details
  // "tenant_id", "name").
  virtual StorageResult<void> delete_dynamic_webhook(std::string tenant_id, std::string name) = 0;
  // Sets `last_fired_at` to `at`; a missing webhook changes nothing and succeeds.
  virtual StorageResult<void> touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name,
                                                               Timestamp at) = 0;

  // ---- Event-bus events (slots 43 to 47).

  // Stores an event unchanged. Errors: Conflict "event-bus event id already exists" (detail
  // "id").
  virtual StorageResult<event_bus_events::EventBusEventRecord> create_event_bus_event(
      event_bus_events::CreateEventBusEventRequest request) = 0;
  // One event, or none.
  virtual StorageResult<std::optional<event_bus_events::EventBusEventRecord>> get_event_bus_event(std::string id) = 0;
  // The event of this tenant with this name and idempotency key (exact texts) emitted at or
  // after `earliest` with the latest `emitted_at`, or none.
  virtual StorageResult<std::optional<event_bus_events::EventBusEventRecord>> find_event_bus_event_by_idempotency(
      std::string tenant_id, std::string name, std::string idempotency_key, Timestamp earliest) = 0;
  // Events of a tenant and/or a name (either filter optional), oldest `emitted_at` first, at
  // most `limit` (100 for a limit of zero or less).
  virtual StorageResult<std::vector<event_bus_events::EventBusEventRecord>> list_event_bus_events(
      std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) = 0;
  // Removes every event emitted before `cutoff`, in batches of a bounded number of rows, each
  // committed on its own (a failed batch fails the prune and leaves the batches before it
  // done); returns how many.
  virtual StorageResult<std::uint64_t> prune_event_bus_events_before(Timestamp cutoff) = 0;

  // ---- Schedules (slots 48 to 52).

  // Stores a schedule (created now, never fired) and returns it as built. Errors: Conflict
  // "dag schedule already exists" (details "name", "tenant_id").
  virtual StorageResult<dag_schedules::DagScheduleRecord> create_dag_schedule(
      dag_schedules::CreateDagScheduleRequest request) = 0;
  // One schedule, or none.
  virtual StorageResult<std::optional<dag_schedules::DagScheduleRecord>> get_dag_schedule(std::string tenant_id,
                                                                                         std::string name) = 0;
  // The schedules of a tenant, or of all tenants, ordered by tenant, then name.
  virtual StorageResult<std::vector<dag_schedules::DagScheduleRecord>> list_dag_schedules(
      std::optional<std::string> tenant_id) = 0;
  // Deletes a schedule. Errors: NotFound "dag schedule not found for delete" (details
  // "tenant_id", "name").
  virtual StorageResult<void> delete_dag_schedule(std::string tenant_id, std::string name) = 0;
  // Sets `last_fired_at` to `at`; a missing schedule changes nothing and succeeds.
  virtual StorageResult<void> touch_dag_schedule_last_fired(std::string tenant_id, std::string name, Timestamp at) = 0;

  // ---- Durable runs (slots 53 to 59). A stored status or kind that is not one of the words
  // fails with InvariantViolation "dag run status not recognised" (detail "status") or "dag
  // node event kind not recognised" (detail "kind").

  // Records a submission (status accepted, not resumed, created and updated now). Errors:
  // Conflict "dag run already exists" (detail "run_id").
  virtual StorageResult<dag_runs::DagRunRecord> create_dag_run(dag_runs::CreateDagRunRequest request) = 0;
  // One run, or none.
  virtual StorageResult<std::optional<dag_runs::DagRunRecord>> get_dag_run(std::string run_id) = 0;
  // Runs of a tenant (or all) whose status is listed (an empty list keeps all), oldest
  // `created_at` first, at most `limit` (none for a limit of zero or less).
  virtual StorageResult<std::vector<dag_runs::DagRunRecord>> list_dag_runs(std::optional<std::string> tenant_id,
                                                                          std::vector<dag_runs::DagRunStatus> statuses,
                                                                          std::int64_t limit) = 0;
  // Sets the status and `updated_at` = `at`; `completed_at` = `at` for a terminal status and
  // cleared otherwise; with `was_resumed`, also sets it and `last_resumed_at` = `at`. A
  // missing run changes nothing and succeeds.
  virtual StorageResult<void> update_dag_run_status(std::string run_id, dag_runs::DagRunStatus status,
                                                    std::optional<bool> was_resumed, Timestamp at) = 0;
  // Appends a node transition, created now: its `created_at` is later than that of every node
  // transition appended before it in this process (one nanosecond after the previous one when
  // the clock has not moved on). A duplicate event id or a missing run is QueryFailed (not
  // retryable).
  virtual StorageResult<dag_runs::DagNodeEventRecord> append_dag_node_event(
      dag_runs::AppendDagNodeEventRequest request) = 0;
  // Appends the node transitions `requests` in their order, each as `append_dag_node_event`
  // appends one, and returns their records in that order; an empty list appends nothing. The
  // database stores write them in one transaction, all or none, which commits once. This default
  // makes one `append_dag_node_event` call per request, in order, tries every one of them and
  // returns the first failure (the rows that succeeded stay).
  virtual StorageResult<std::vector<dag_runs::DagNodeEventRecord>> append_dag_node_events(
      std::vector<dag_runs::AppendDagNodeEventRequest> requests);
  // A run's node transitions, oldest `created_at` first: the order they were appended in.
  virtual StorageResult<std::vector<dag_runs::DagNodeEventRecord>> list_dag_node_events(std::string run_id) = 0;
  // Removes every run completed before `cutoff` with its node events, in batches of runs whose
  // rows stay within a bound, each batch one transaction (a run goes whole or not at all; a
  // failed batch fails the prune and leaves the batches before it done); returns the number of
  // runs removed. Runs without `completed_at` are never pruned.
  virtual StorageResult<std::uint64_t> prune_dag_runs_before(Timestamp cutoff) = 0;

  // ---- Conversations (slots 60 to 69).

  // Stores a room (created now, zero meters, not terminated). Errors: Conflict "conversation
  // already exists" (details "name", "tenant_id").
  virtual StorageResult<conversations::ConversationRecord> create_conversation(
      conversations::CreateConversationRequest request) = 0;
  // One room, or none.
  virtual StorageResult<std::optional<conversations::ConversationRecord>> get_conversation(std::string tenant_id,
                                                                                          std::string name) = 0;
  // The rooms of a tenant, or of all tenants, ordered by tenant, then name.
  virtual StorageResult<std::vector<conversations::ConversationRecord>> list_conversations(
      std::optional<std::string> tenant_id) = 0;
  // In one transaction deletes a room with all its turns and lifecycle records. Errors:
  // NotFound "conversation not found for delete" (details "tenant_id", "name"), nothing
  // deleted.
  virtual StorageResult<void> delete_conversation(std::string tenant_id, std::string name) = 0;
  // Overwrites the three meters; a missing room changes nothing and succeeds.
  virtual StorageResult<void> update_conversation_meters(conversations::UpdateConversationMetersRequest request) = 0;
  // Marks a room terminated with the reason and time; a missing room changes nothing and
  // succeeds; a second call overwrites the reason and time.
  virtual StorageResult<void> terminate_conversation(conversations::TerminateConversationRequest request) = 0;
  // Appends a record with the room's next sequence (1 for the first), read and used in one
  // transaction, so concurrent inserts into one room get distinct consecutive numbers. Errors:
  // Conflict "conversation turn already exists" (details "tenant_id", "conversation_name",
  // "turn_id") when the turn id, or a non-empty idempotency key, exists in the room.
  virtual StorageResult<conversations::ConversationTurnRecord> create_conversation_turn(
      conversations::CreateConversationTurnRequest request) = 0;
  // One record, or none.
  virtual StorageResult<std::optional<conversations::ConversationTurnRecord>> get_conversation_turn(
      std::string tenant_id, std::string conversation_name, std::string turn_id) = 0;
  // A room's records in ascending sequence; with `after_sequence`, only those after it.
  virtual StorageResult<std::vector<conversations::ConversationTurnRecord>> list_conversation_turns(
      std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) = 0;
  // The room's record whose idempotency key equals `idempotency_key` exactly, or none.
  virtual StorageResult<std::optional<conversations::ConversationTurnRecord>> find_conversation_turn_by_idempotency(
      std::string tenant_id, std::string conversation_name, std::string idempotency_key) = 0;

  // ---- Approvals (slots 70 to 74).

  // Parks an approval (decision "pending", no reason, not decided). Errors: Conflict "pending
  // approval already exists" (detail "approval_id").
  virtual StorageResult<pending_approvals::PendingApprovalRecord> create_pending_approval(
      pending_approvals::CreatePendingApprovalRequest request) = 0;
  // One approval, or none.
  virtual StorageResult<std::optional<pending_approvals::PendingApprovalRecord>> get_pending_approval(
      std::string approval_id) = 0;
  // Decides a pending approval once; the first writer wins, and every later call is answered
  // with the stored decision. Errors: InvariantViolation "record_approval_decision: decision
  // must be approve or deny" (detail "decision"); NotFound "pending approval not found"
  // (detail "approval_id"); InvariantViolation "pending approval row vanished mid-decision"
  // (detail "approval_id").
  virtual StorageResult<pending_approvals::ApprovalDecisionOutcome> record_approval_decision(
      pending_approvals::RecordApprovalDecisionRequest request) = 0;
  // Every approval still "pending", of every tenant, oldest `requested_at` first.
  virtual StorageResult<std::vector<pending_approvals::PendingApprovalRecord>> list_pending_approvals_for_recovery() = 0;
  // The same approvals in the same order, each row read on its own: a row that does not decode
  // is handed back with its key and its error, and the rows after it are still read. Errors:
  // only a failure of the statement itself (QueryFailed).
  virtual StorageResult<std::vector<pending_approvals::PendingApprovalRow>> scan_pending_approvals_for_recovery() = 0;
};

}  // namespace agent_storage
