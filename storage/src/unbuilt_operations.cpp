/*
 * Gives storage operations bodies that only fail: each method ignores its arguments and co_returns
 * an unexpected StorageError built by unbuilt, tagged with the operation's own name. None of them
 * touches a database or returns a default value, so a caller gets a failure where it could
 * otherwise misread an empty list, an absent record or a zero count as a real answer.
 */
#include "unbuilt_operations.hpp"

#include <boost/asio/awaitable.hpp>

namespace agent_storage {

// All stubs share this code and fixed message; only the "operation" detail tells them apart, e.g.
// unbuilt("list_orgs") carries operation = "list_orgs".
StorageError UnbuiltOperations::unbuilt(std::string_view operation) {
  return StorageError(StorageErrorCode::QueryFailed, "storage operation not built for this backend")
      .with_detail("operation", operation);
}

// A store whose migrate answers here fails the startup gate at its first check, stage
// migrate_idempotency, before any insert.
StorageResult<void> UnbuiltOperations::migrate() {
  co_return std::unexpected(unbuilt("migrate"));
}

// An error instead of an empty id, so no request is ever built on a blank org id.
StorageResult<std::string> UnbuiltOperations::default_org_id() {
  co_return std::unexpected(unbuilt("default_org_id"));
}

// An error rather than zero, so an unbuilt backend cannot pass for one with no orgs.
StorageResult<std::int64_t> UnbuiltOperations::org_count() {
  co_return std::unexpected(unbuilt("org_count"));
}

StorageResult<orgs::OrgRecord> UnbuiltOperations::create_org(std::string) {
  co_return std::unexpected(unbuilt("create_org"));
}

// No empty list is returned; listing orgs fails like every other call.
StorageResult<std::vector<orgs::OrgRecord>> UnbuiltOperations::list_orgs() {
  co_return std::unexpected(unbuilt("list_orgs"));
}

StorageResult<orgs::OrgRecord> UnbuiltOperations::rename_org(std::string, std::string) {
  co_return std::unexpected(unbuilt("rename_org"));
}

// The void result still carries the error, so a caller testing only for success sees the removal
// as failed.
StorageResult<void> UnbuiltOperations::remove_org(std::string) {
  co_return std::unexpected(unbuilt("remove_org"));
}

// If the gate's key grid reaches this, every insert fails and run_grid keeps this message as
// first_insert_error.
StorageResult<api_keys::ApiKeyRecord> UnbuiltOperations::create_api_key(api_keys::CreateApiKeyRequest) {
  co_return std::unexpected(unbuilt("create_api_key"));
}

StorageResult<std::vector<api_keys::ApiKeyRecord>> UnbuiltOperations::list_api_keys(std::string) {
  co_return std::unexpected(unbuilt("list_api_keys"));
}

// Fails instead of returning no matches, so a lookup can never read as "no key has this prefix".
StorageResult<std::vector<api_keys::ApiKeyRecord>> UnbuiltOperations::find_api_keys_by_prefix(std::string) {
  co_return std::unexpected(unbuilt("find_api_keys_by_prefix"));
}

StorageResult<void> UnbuiltOperations::revoke_api_key(std::string) {
  co_return std::unexpected(unbuilt("revoke_api_key"));
}

// All three strings are dropped; no key is revoked or issued.
StorageResult<api_keys::ApiKeyRecord> UnbuiltOperations::rotate_api_key(std::string, std::string, std::string) {
  co_return std::unexpected(unbuilt("rotate_api_key"));
}

StorageResult<void> UnbuiltOperations::touch_api_key_last_used(std::string) {
  co_return std::unexpected(unbuilt("touch_api_key_last_used"));
}

StorageResult<llm_endpoints::LlmEndpointRecord> UnbuiltOperations::create_llm_endpoint(llm_endpoints::CreateLlmEndpointRequest) {
  co_return std::unexpected(unbuilt("create_llm_endpoint"));
}

StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> UnbuiltOperations::list_llm_endpoints(std::string, std::optional<std::string>) {
  co_return std::unexpected(unbuilt("list_llm_endpoints"));
}

StorageResult<llm_endpoints::LlmEndpointRecord> UnbuiltOperations::get_llm_endpoint(std::string, std::string) {
  co_return std::unexpected(unbuilt("get_llm_endpoint"));
}

// No envelope is produced for any endpoint id.
StorageResult<agent_crypto::envelope::Envelope> UnbuiltOperations::get_llm_endpoint_envelope(std::string) {
  co_return std::unexpected(unbuilt("get_llm_endpoint_envelope"));
}

StorageResult<llm_endpoints::LlmEndpointRecord> UnbuiltOperations::rename_llm_endpoint(std::string, std::string, std::string) {
  co_return std::unexpected(unbuilt("rename_llm_endpoint"));
}

StorageResult<void> UnbuiltOperations::remove_llm_endpoint(std::string, std::string) {
  co_return std::unexpected(unbuilt("remove_llm_endpoint"));
}

// The Kek reference and byte span are accepted but never read; nothing is re-encrypted and no
// records come back.
StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> UnbuiltOperations::rotate_llm_endpoints_by_filter(llm_endpoints::RotateByFilterRequest, const agent_crypto::kek::Kek&, std::span<const std::uint8_t>) {
  co_return std::unexpected(unbuilt("rotate_llm_endpoints_by_filter"));
}

// The upsert request is discarded, so no session blob is stored.
StorageResult<sessions::SessionBlobRecord> UnbuiltOperations::upsert_session(sessions::UpsertSessionRequest) {
  co_return std::unexpected(unbuilt("upsert_session"));
}

StorageResult<sessions::SessionBlobRecord> UnbuiltOperations::load_session(std::string, std::string) {
  co_return std::unexpected(unbuilt("load_session"));
}

StorageResult<std::vector<sessions::SessionMetaRow>> UnbuiltOperations::list_sessions(std::string) {
  co_return std::unexpected(unbuilt("list_sessions"));
}

StorageResult<void> UnbuiltOperations::delete_session(std::string, std::string) {
  co_return std::unexpected(unbuilt("delete_session"));
}

// The usage passed in is discarded, so no total grows and no totals are returned.
StorageResult<budgets::BudgetChargeTotals> UnbuiltOperations::charge_budget(std::string, budgets::BudgetScopeRow, budgets::BudgetUsage) {
  co_return std::unexpected(unbuilt("charge_budget"));
}

// An error rather than zero usage, so nothing can look under budget because of a missing backend.
StorageResult<budgets::BudgetUsage> UnbuiltOperations::load_cumulative_budget(std::string) {
  co_return std::unexpected(unbuilt("load_cumulative_budget"));
}

StorageResult<budgets::BudgetUsage> UnbuiltOperations::load_worker_budget(std::string, std::string) {
  co_return std::unexpected(unbuilt("load_worker_budget"));
}

StorageResult<budgets::BudgetUsage> UnbuiltOperations::load_dag_budget(std::string, std::string) {
  co_return std::unexpected(unbuilt("load_dag_budget"));
}

StorageResult<std::vector<budgets::DagBudgetRow>> UnbuiltOperations::list_worker_budgets(std::string) {
  co_return std::unexpected(unbuilt("list_worker_budgets"));
}

StorageResult<std::vector<budgets::DagBudgetRow>> UnbuiltOperations::list_dag_budgets(std::string) {
  co_return std::unexpected(unbuilt("list_dag_budgets"));
}

// Nothing is reset; the org id is ignored.
StorageResult<void> UnbuiltOperations::reset_budgets(std::string) {
  co_return std::unexpected(unbuilt("reset_budgets"));
}

StorageResult<permissions::PermissionRuleRecord> UnbuiltOperations::upsert_permission_rule(permissions::UpsertPermissionRuleRequest) {
  co_return std::unexpected(unbuilt("upsert_permission_rule"));
}

// An error rather than std::nullopt, so "no rule" and "not built" stay distinguishable.
StorageResult<std::optional<permissions::PermissionRuleRecord>> UnbuiltOperations::get_permission_rule(std::string, std::string) {
  co_return std::unexpected(unbuilt("get_permission_rule"));
}

StorageResult<std::vector<permissions::PermissionRuleRecord>> UnbuiltOperations::list_permission_rules(std::string) {
  co_return std::unexpected(unbuilt("list_permission_rules"));
}

StorageResult<void> UnbuiltOperations::remove_permission_rule(std::string, std::string) {
  co_return std::unexpected(unbuilt("remove_permission_rule"));
}

StorageResult<audit_log::AuditLogRecord> UnbuiltOperations::append_audit_log(audit_log::AppendAuditLogRequest) {
  co_return std::unexpected(unbuilt("append_audit_log"));
}

// The org, start time and limit are ignored; no page of entries is produced.
StorageResult<std::vector<audit_log::AuditLogRecord>> UnbuiltOperations::list_audit_log(std::string, std::optional<Timestamp>, std::int64_t) {
  co_return std::unexpected(unbuilt("list_audit_log"));
}

// An error rather than a count of zero pruned rows.
StorageResult<std::uint64_t> UnbuiltOperations::prune_audit_log_before(Timestamp) {
  co_return std::unexpected(unbuilt("prune_audit_log_before"));
}

StorageResult<dynamic_webhooks::DynamicWebhookRecord> UnbuiltOperations::create_dynamic_webhook(dynamic_webhooks::CreateDynamicWebhookRequest) {
  co_return std::unexpected(unbuilt("create_dynamic_webhook"));
}

// As with other optional lookups here, an error is returned rather than an empty optional.
StorageResult<std::optional<dynamic_webhooks::DynamicWebhookRecord>> UnbuiltOperations::get_dynamic_webhook(std::string, std::string) {
  co_return std::unexpected(unbuilt("get_dynamic_webhook"));
}

StorageResult<std::vector<dynamic_webhooks::DynamicWebhookRecord>> UnbuiltOperations::list_dynamic_webhooks(std::optional<std::string>) {
  co_return std::unexpected(unbuilt("list_dynamic_webhooks"));
}

StorageResult<void> UnbuiltOperations::delete_dynamic_webhook(std::string, std::string) {
  co_return std::unexpected(unbuilt("delete_dynamic_webhook"));
}

StorageResult<void> UnbuiltOperations::touch_dynamic_webhook_last_fired(std::string, std::string, Timestamp) {
  co_return std::unexpected(unbuilt("touch_dynamic_webhook_last_fired"));
}

StorageResult<event_bus_events::EventBusEventRecord> UnbuiltOperations::create_event_bus_event(event_bus_events::CreateEventBusEventRequest) {
  co_return std::unexpected(unbuilt("create_event_bus_event"));
}

StorageResult<std::optional<event_bus_events::EventBusEventRecord>> UnbuiltOperations::get_event_bus_event(std::string) {
  co_return std::unexpected(unbuilt("get_event_bus_event"));
}

// Fails rather than reporting no match, so a caller cannot take it as "no earlier event with this
// key" and go on.
StorageResult<std::optional<event_bus_events::EventBusEventRecord>> UnbuiltOperations::find_event_bus_event_by_idempotency(std::string, std::string, std::string, Timestamp) {
  co_return std::unexpected(unbuilt("find_event_bus_event_by_idempotency"));
}

StorageResult<std::vector<event_bus_events::EventBusEventRecord>> UnbuiltOperations::list_event_bus_events(std::optional<std::string>, std::optional<std::string>, std::int64_t) {
  co_return std::unexpected(unbuilt("list_event_bus_events"));
}

// No events are pruned and no count is returned.
StorageResult<std::uint64_t> UnbuiltOperations::prune_event_bus_events_before(Timestamp) {
  co_return std::unexpected(unbuilt("prune_event_bus_events_before"));
}

StorageResult<dag_schedules::DagScheduleRecord> UnbuiltOperations::create_dag_schedule(dag_schedules::CreateDagScheduleRequest) {
  co_return std::unexpected(unbuilt("create_dag_schedule"));
}

StorageResult<std::optional<dag_schedules::DagScheduleRecord>> UnbuiltOperations::get_dag_schedule(std::string, std::string) {
  co_return std::unexpected(unbuilt("get_dag_schedule"));
}

StorageResult<std::vector<dag_schedules::DagScheduleRecord>> UnbuiltOperations::list_dag_schedules(std::optional<std::string>) {
  co_return std::unexpected(unbuilt("list_dag_schedules"));
}

StorageResult<void> UnbuiltOperations::delete_dag_schedule(std::string, std::string) {
  co_return std::unexpected(unbuilt("delete_dag_schedule"));
}

StorageResult<void> UnbuiltOperations::touch_dag_schedule_last_fired(std::string, std::string, Timestamp) {
  co_return std::unexpected(unbuilt("touch_dag_schedule_last_fired"));
}

StorageResult<dag_runs::DagRunRecord> UnbuiltOperations::create_dag_run(dag_runs::CreateDagRunRequest) {
  co_return std::unexpected(unbuilt("create_dag_run"));
}

StorageResult<std::optional<dag_runs::DagRunRecord>> UnbuiltOperations::get_dag_run(std::string) {
  co_return std::unexpected(unbuilt("get_dag_run"));
}

// The status filter and limit are never read.
StorageResult<std::vector<dag_runs::DagRunRecord>> UnbuiltOperations::list_dag_runs(std::optional<std::string>, std::vector<dag_runs::DagRunStatus>, std::int64_t) {
  co_return std::unexpected(unbuilt("list_dag_runs"));
}

// No status change is written whatever the status or flag passed.
StorageResult<void> UnbuiltOperations::update_dag_run_status(std::string, dag_runs::DagRunStatus, std::optional<bool>, Timestamp) {
  co_return std::unexpected(unbuilt("update_dag_run_status"));
}

// A batch in Storage::append_dag_node_events that reaches this fails on each request and returns
// the first of these errors.
StorageResult<dag_runs::DagNodeEventRecord> UnbuiltOperations::append_dag_node_event(dag_runs::AppendDagNodeEventRequest) {
  co_return std::unexpected(unbuilt("append_dag_node_event"));
}

StorageResult<std::vector<dag_runs::DagNodeEventRecord>> UnbuiltOperations::list_dag_node_events(std::string) {
  co_return std::unexpected(unbuilt("list_dag_node_events"));
}

// Like the other prune stubs, no count is reported.
StorageResult<std::uint64_t> UnbuiltOperations::prune_dag_runs_before(Timestamp) {
  co_return std::unexpected(unbuilt("prune_dag_runs_before"));
}

// A store answering here stops the gate's turn grid at stage parent_room_create, table
// conversations, before any turn insert.
StorageResult<conversations::ConversationRecord> UnbuiltOperations::create_conversation(conversations::CreateConversationRequest) {
  co_return std::unexpected(unbuilt("create_conversation"));
}

StorageResult<std::optional<conversations::ConversationRecord>> UnbuiltOperations::get_conversation(std::string, std::string) {
  co_return std::unexpected(unbuilt("get_conversation"));
}

StorageResult<std::vector<conversations::ConversationRecord>> UnbuiltOperations::list_conversations(std::optional<std::string>) {
  co_return std::unexpected(unbuilt("list_conversations"));
}

StorageResult<void> UnbuiltOperations::delete_conversation(std::string, std::string) {
  co_return std::unexpected(unbuilt("delete_conversation"));
}

// The meter update request is discarded.
StorageResult<void> UnbuiltOperations::update_conversation_meters(conversations::UpdateConversationMetersRequest) {
  co_return std::unexpected(unbuilt("update_conversation_meters"));
}

StorageResult<void> UnbuiltOperations::terminate_conversation(conversations::TerminateConversationRequest) {
  co_return std::unexpected(unbuilt("terminate_conversation"));
}

// The gate's turn grid would see every insert fail with this message.
StorageResult<conversations::ConversationTurnRecord> UnbuiltOperations::create_conversation_turn(conversations::CreateConversationTurnRequest) {
  co_return std::unexpected(unbuilt("create_conversation_turn"));
}

StorageResult<std::optional<conversations::ConversationTurnRecord>> UnbuiltOperations::get_conversation_turn(std::string, std::string, std::string) {
  co_return std::unexpected(unbuilt("get_conversation_turn"));
}

// A list failure here makes the gate report stage list_after_insert with table conversation_turns.
StorageResult<std::vector<conversations::ConversationTurnRecord>> UnbuiltOperations::list_conversation_turns(std::string, std::string, std::optional<std::int64_t>) {
  co_return std::unexpected(unbuilt("list_conversation_turns"));
}

// An error rather than std::nullopt, so a repeated turn key is never read as new.
StorageResult<std::optional<conversations::ConversationTurnRecord>> UnbuiltOperations::find_conversation_turn_by_idempotency(std::string, std::string, std::string) {
  co_return std::unexpected(unbuilt("find_conversation_turn_by_idempotency"));
}

StorageResult<pending_approvals::PendingApprovalRecord> UnbuiltOperations::create_pending_approval(pending_approvals::CreatePendingApprovalRequest) {
  co_return std::unexpected(unbuilt("create_pending_approval"));
}

StorageResult<std::optional<pending_approvals::PendingApprovalRecord>> UnbuiltOperations::get_pending_approval(std::string) {
  co_return std::unexpected(unbuilt("get_pending_approval"));
}

// No decision is recorded and no outcome is returned.
StorageResult<pending_approvals::ApprovalDecisionOutcome> UnbuiltOperations::record_approval_decision(pending_approvals::RecordApprovalDecisionRequest) {
  co_return std::unexpected(unbuilt("record_approval_decision"));
}

// Takes no arguments; fails rather than returning an empty list, so a recovery pass cannot
// conclude nothing is pending.
StorageResult<std::vector<pending_approvals::PendingApprovalRecord>> UnbuiltOperations::list_pending_approvals_for_recovery() {
  co_return std::unexpected(unbuilt("list_pending_approvals_for_recovery"));
}
}  // namespace agent_storage
