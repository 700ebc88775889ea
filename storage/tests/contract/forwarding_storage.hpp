/*
 * Every override calls the member of the same name on inner_, moves each by-value argument into
 * that call and returns its result as it is, so nothing is checked, logged or converted on the
 * way. A derived class that overrides one operation changes that operation alone. Every error
 * code, message, order and limit rule that the contract suites assert still comes from the inner
 * store. Derived classes reach the real store through the protected inner_ when their own override
 * wants to delegate.
 */
#pragma once

// A store that hands every operation to another store, unchanged. Tests derive from it to
// change a few operations of a real store (inject a fault, drop a write) and keep the rest.
// The inner store is shared and lives as long as this one; each forwarded task borrows it.

#include <memory>
#include <utility>

#include "agent_storage/storage.hpp"

namespace agent_storage::contract {

// Derives publicly from Storage and overrides each operation shown here with a one-line call to
// inner_; none of them adds a check, a retry or a conversion.
class ForwardingStorage : public Storage {
 public:
  // Takes shared ownership by moving the pointer in, so the test that built the inner store can
  // keep its own pointer and inspect the same data.
  explicit ForwardingStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}

  // Schema setup runs on the inner store; the wrapper holds no state besides inner_.
  StorageResult<void> migrate() override { return inner_->migrate(); }
  // The default org id and the org count are the inner store's, so a wrapped store shows the same
  // default org that the governance suite relies on.
  StorageResult<std::string> default_org_id() override { return inner_->default_org_id(); }
  StorageResult<std::int64_t> org_count() override { return inner_->org_count(); }
  // By-value string parameters are moved into the inner call because nothing here reads them
  // again; the same pattern holds for every request and id below.
  StorageResult<orgs::OrgRecord> create_org(std::string name) override { return inner_->create_org(std::move(name)); }
  StorageResult<std::vector<orgs::OrgRecord>> list_orgs() override { return inner_->list_orgs(); }
  // Conflict and NotFound errors of a rename come back from the inner store exactly as produced,
  // so their texts still match the contract's expectations.
  StorageResult<orgs::OrgRecord> rename_org(std::string id, std::string new_name) override {
    return inner_->rename_org(std::move(id), std::move(new_name));
  }
  StorageResult<void> remove_org(std::string id) override { return inner_->remove_org(std::move(id)); }
  StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) override {
    return inner_->create_api_key(std::move(request));
  }
  StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) override {
    return inner_->list_api_keys(std::move(org_id));
  }
  StorageResult<std::vector<api_keys::ApiKeyRecord>> find_api_keys_by_prefix(std::string key_prefix) override {
    return inner_->find_api_keys_by_prefix(std::move(key_prefix));
  }
  // Revoking and rotating keep the inner store's rules, including NotFound for a second revoke and
  // for rotating an unknown id.
  StorageResult<void> revoke_api_key(std::string id) override { return inner_->revoke_api_key(std::move(id)); }
  StorageResult<api_keys::ApiKeyRecord> rotate_api_key(std::string id, std::string key_prefix,
                                                       std::string hash) override {
    return inner_->rotate_api_key(std::move(id), std::move(key_prefix), std::move(hash));
  }
  // A touch of an unknown id succeeds in the inner store, so it succeeds here too.
  StorageResult<void> touch_api_key_last_used(std::string id) override {
    return inner_->touch_api_key_last_used(std::move(id));
  }
  StorageResult<llm_endpoints::LlmEndpointRecord> create_llm_endpoint(
      llm_endpoints::CreateLlmEndpointRequest request) override {
    return inner_->create_llm_endpoint(std::move(request));
  }
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> list_llm_endpoints(
      std::string org_id, std::optional<std::string> tag) override {
    return inner_->list_llm_endpoints(std::move(org_id), std::move(tag));
  }
  StorageResult<llm_endpoints::LlmEndpointRecord> get_llm_endpoint(std::string org_id, std::string name) override {
    return inner_->get_llm_endpoint(std::move(org_id), std::move(name));
  }
  // Fetches the stored envelope by endpoint id alone, without an org, as the interface declares.
  StorageResult<agent_crypto::envelope::Envelope> get_llm_endpoint_envelope(std::string id) override {
    return inner_->get_llm_endpoint_envelope(std::move(id));
  }
  StorageResult<llm_endpoints::LlmEndpointRecord> rename_llm_endpoint(std::string org_id, std::string from,
                                                                      std::string to) override {
    return inner_->rename_llm_endpoint(std::move(org_id), std::move(from), std::move(to));
  }
  StorageResult<void> remove_llm_endpoint(std::string org_id, std::string name) override {
    return inner_->remove_llm_endpoint(std::move(org_id), std::move(name));
  }
  // Only the request is moved; the key-encryption key is passed by const reference and the
  // plaintext as a non-owning span, so neither is copied here and both stay the caller's.
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> rotate_llm_endpoints_by_filter(
      llm_endpoints::RotateByFilterRequest request, const agent_crypto::kek::Kek& kek,
      std::span<const std::uint8_t> plaintext) override {
    return inner_->rotate_llm_endpoints_by_filter(std::move(request), kek, plaintext);
  }
  // The inner store decides what a repeated upsert keeps, such as the first created_at.
  StorageResult<sessions::SessionBlobRecord> upsert_session(sessions::UpsertSessionRequest request) override {
    return inner_->upsert_session(std::move(request));
  }
  StorageResult<sessions::SessionBlobRecord> load_session(std::string org_id, std::string id) override {
    return inner_->load_session(std::move(org_id), std::move(id));
  }
  StorageResult<std::vector<sessions::SessionMetaRow>> list_sessions(std::string org_id) override {
    return inner_->list_sessions(std::move(org_id));
  }
  StorageResult<void> delete_session(std::string org_id, std::string id) override {
    return inner_->delete_session(std::move(org_id), std::move(id));
  }
  // Org, scope and usage are moved in; the inner store adds the usage to its ledgers and returns
  // the new totals.
  StorageResult<budgets::BudgetChargeTotals> charge_budget(std::string org_id, budgets::BudgetScopeRow scope,
                                                           budgets::BudgetUsage usage) override {
    return inner_->charge_budget(std::move(org_id), std::move(scope), std::move(usage));
  }
  StorageResult<budgets::BudgetUsage> load_cumulative_budget(std::string org_id) override {
    return inner_->load_cumulative_budget(std::move(org_id));
  }
  StorageResult<budgets::BudgetUsage> load_worker_budget(std::string org_id, std::string worker_name) override {
    return inner_->load_worker_budget(std::move(org_id), std::move(worker_name));
  }
  StorageResult<budgets::BudgetUsage> load_dag_budget(std::string org_id, std::string dag_id) override {
    return inner_->load_dag_budget(std::move(org_id), std::move(dag_id));
  }
  StorageResult<std::vector<budgets::DagBudgetRow>> list_worker_budgets(std::string org_id) override {
    return inner_->list_worker_budgets(std::move(org_id));
  }
  StorageResult<std::vector<budgets::DagBudgetRow>> list_dag_budgets(std::string org_id) override {
    return inner_->list_dag_budgets(std::move(org_id));
  }
  // Reset clears the inner store's ledgers for the org; the wrapper keeps no totals of its own.
  StorageResult<void> reset_budgets(std::string org_id) override { return inner_->reset_budgets(std::move(org_id)); }
  StorageResult<permissions::PermissionRuleRecord> upsert_permission_rule(
      permissions::UpsertPermissionRuleRequest request) override {
    return inner_->upsert_permission_rule(std::move(request));
  }
  StorageResult<std::optional<permissions::PermissionRuleRecord>> get_permission_rule(
      std::string org_id, std::string extension_id) override {
    return inner_->get_permission_rule(std::move(org_id), std::move(extension_id));
  }
  StorageResult<std::vector<permissions::PermissionRuleRecord>> list_permission_rules(std::string org_id) override {
    return inner_->list_permission_rules(std::move(org_id));
  }
  StorageResult<void> remove_permission_rule(std::string org_id, std::string extension_id) override {
    return inner_->remove_permission_rule(std::move(org_id), std::move(extension_id));
  }
  StorageResult<audit_log::AuditLogRecord> append_audit_log(audit_log::AppendAuditLogRequest request) override {
    return inner_->append_audit_log(std::move(request));
  }
  // The cursor and the limit pass through unchanged. The inner store decides how a zero or
  // negative limit is treated, and the audit contract expects no entries for either.
  StorageResult<std::vector<audit_log::AuditLogRecord>> list_audit_log(std::string org_id,
                                                                       std::optional<Timestamp> after,
                                                                       std::int64_t limit) override {
    return inner_->list_audit_log(std::move(org_id), std::move(after), limit);
  }
  // Timestamps are passed by copy, with no move; the count of removed entries is the inner
  // store's.
  StorageResult<std::uint64_t> prune_audit_log_before(Timestamp cutoff) override {
    return inner_->prune_audit_log_before(cutoff);
  }
  StorageResult<dynamic_webhooks::DynamicWebhookRecord> create_dynamic_webhook(
      dynamic_webhooks::CreateDynamicWebhookRequest request) override {
    return inner_->create_dynamic_webhook(std::move(request));
  }
  StorageResult<std::optional<dynamic_webhooks::DynamicWebhookRecord>> get_dynamic_webhook(std::string tenant_id,
                                                                                           std::string name) override {
    return inner_->get_dynamic_webhook(std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<dynamic_webhooks::DynamicWebhookRecord>> list_dynamic_webhooks(
      std::optional<std::string> tenant_id) override {
    return inner_->list_dynamic_webhooks(std::move(tenant_id));
  }
  StorageResult<void> delete_dynamic_webhook(std::string tenant_id, std::string name) override {
    return inner_->delete_dynamic_webhook(std::move(tenant_id), std::move(name));
  }
  // Records the fire time on the inner store's webhook; at is passed on as the caller gave it.
  StorageResult<void> touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name, Timestamp at) override {
    return inner_->touch_dynamic_webhook_last_fired(std::move(tenant_id), std::move(name), at);
  }
  // A taken event id fails as Conflict in the inner store, and that failure is returned unchanged.
  StorageResult<event_bus_events::EventBusEventRecord> create_event_bus_event(
      event_bus_events::CreateEventBusEventRequest request) override {
    return inner_->create_event_bus_event(std::move(request));
  }
  StorageResult<std::optional<event_bus_events::EventBusEventRecord>> get_event_bus_event(std::string id) override {
    return inner_->get_event_bus_event(std::move(id));
  }
  // The earliest instant of the replay window is handed on exactly, so the inclusive bound tested
  // by the event-bus suite still holds through the wrapper.
  StorageResult<std::optional<event_bus_events::EventBusEventRecord>> find_event_bus_event_by_idempotency(
      std::string tenant_id, std::string name, std::string idempotency_key, Timestamp earliest) override {
    return inner_->find_event_bus_event_by_idempotency(std::move(tenant_id), std::move(name),
                                                       std::move(idempotency_key), earliest);
  }
  // Both filters and the limit go through untouched; the rule that zero or a negative limit means
  // 100 lives in the inner store.
  StorageResult<std::vector<event_bus_events::EventBusEventRecord>> list_event_bus_events(
      std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) override {
    return inner_->list_event_bus_events(std::move(tenant_id), std::move(name), limit);
  }
  // Removes events emitted before the cutoff in the inner store and returns how many went; an
  // event exactly at the cutoff stays.
  StorageResult<std::uint64_t> prune_event_bus_events_before(Timestamp cutoff) override {
    return inner_->prune_event_bus_events_before(cutoff);
  }
  StorageResult<dag_schedules::DagScheduleRecord> create_dag_schedule(
      dag_schedules::CreateDagScheduleRequest request) override {
    return inner_->create_dag_schedule(std::move(request));
  }
  StorageResult<std::optional<dag_schedules::DagScheduleRecord>> get_dag_schedule(std::string tenant_id,
                                                                                  std::string name) override {
    return inner_->get_dag_schedule(std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<dag_schedules::DagScheduleRecord>> list_dag_schedules(
      std::optional<std::string> tenant_id) override {
    return inner_->list_dag_schedules(std::move(tenant_id));
  }
  StorageResult<void> delete_dag_schedule(std::string tenant_id, std::string name) override {
    return inner_->delete_dag_schedule(std::move(tenant_id), std::move(name));
  }
  // As with webhooks, the fire time recorded is the caller's at.
  StorageResult<void> touch_dag_schedule_last_fired(std::string tenant_id, std::string name, Timestamp at) override {
    return inner_->touch_dag_schedule_last_fired(std::move(tenant_id), std::move(name), at);
  }
  // Run creation and node events forward their requests whole; reads of a run take the run id as
  // their only key.
  StorageResult<dag_runs::DagRunRecord> create_dag_run(dag_runs::CreateDagRunRequest request) override {
    return inner_->create_dag_run(std::move(request));
  }
  StorageResult<std::optional<dag_runs::DagRunRecord>> get_dag_run(std::string run_id) override {
    return inner_->get_dag_run(std::move(run_id));
  }
  // The list of statuses is moved whole; an empty vector is forwarded as it is.
  StorageResult<std::vector<dag_runs::DagRunRecord>> list_dag_runs(std::optional<std::string> tenant_id,
                                                                   std::vector<dag_runs::DagRunStatus> statuses,
                                                                   std::int64_t limit) override {
    return inner_->list_dag_runs(std::move(tenant_id), std::move(statuses), limit);
  }
  // status and at are copied and was_resumed is moved; all four reach the inner store in the same
  // order.
  StorageResult<void> update_dag_run_status(std::string run_id, dag_runs::DagRunStatus status,
                                            std::optional<bool> was_resumed, Timestamp at) override {
    return inner_->update_dag_run_status(std::move(run_id), status, std::move(was_resumed), at);
  }
  StorageResult<dag_runs::DagNodeEventRecord> append_dag_node_event(
      dag_runs::AppendDagNodeEventRequest request) override {
    return inner_->append_dag_node_event(std::move(request));
  }
  StorageResult<std::vector<dag_runs::DagNodeEventRecord>> list_dag_node_events(std::string run_id) override {
    return inner_->list_dag_node_events(std::move(run_id));
  }
  StorageResult<std::uint64_t> prune_dag_runs_before(Timestamp cutoff) override {
    return inner_->prune_dag_runs_before(cutoff);
  }
  // Conversation records, their meters, termination and turns all go to the inner store in the
  // order the caller issues them.
  StorageResult<conversations::ConversationRecord> create_conversation(
      conversations::CreateConversationRequest request) override {
    return inner_->create_conversation(std::move(request));
  }
  StorageResult<std::optional<conversations::ConversationRecord>> get_conversation(std::string tenant_id,
                                                                                   std::string name) override {
    return inner_->get_conversation(std::move(tenant_id), std::move(name));
  }
  StorageResult<std::vector<conversations::ConversationRecord>> list_conversations(
      std::optional<std::string> tenant_id) override {
    return inner_->list_conversations(std::move(tenant_id));
  }
  StorageResult<void> delete_conversation(std::string tenant_id, std::string name) override {
    return inner_->delete_conversation(std::move(tenant_id), std::move(name));
  }
  StorageResult<void> update_conversation_meters(conversations::UpdateConversationMetersRequest request) override {
    return inner_->update_conversation_meters(std::move(request));
  }
  StorageResult<void> terminate_conversation(conversations::TerminateConversationRequest request) override {
    return inner_->terminate_conversation(std::move(request));
  }
  StorageResult<conversations::ConversationTurnRecord> create_conversation_turn(
      conversations::CreateConversationTurnRequest request) override {
    return inner_->create_conversation_turn(std::move(request));
  }
  StorageResult<std::optional<conversations::ConversationTurnRecord>> get_conversation_turn(
      std::string tenant_id, std::string conversation_name, std::string turn_id) override {
    return inner_->get_conversation_turn(std::move(tenant_id), std::move(conversation_name), std::move(turn_id));
  }
  // after_sequence is optional and forwarded as given, so an absent value stays absent.
  StorageResult<std::vector<conversations::ConversationTurnRecord>> list_conversation_turns(
      std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) override {
    return inner_->list_conversation_turns(std::move(tenant_id), std::move(conversation_name),
                                           std::move(after_sequence));
  }
  // Unlike the event-bus lookup, turn replay takes no time window; tenant, conversation and key go
  // through as given.
  StorageResult<std::optional<conversations::ConversationTurnRecord>> find_conversation_turn_by_idempotency(
      std::string tenant_id, std::string conversation_name, std::string idempotency_key) override {
    return inner_->find_conversation_turn_by_idempotency(std::move(tenant_id), std::move(conversation_name),
                                                         std::move(idempotency_key));
  }
  StorageResult<pending_approvals::PendingApprovalRecord> create_pending_approval(
      pending_approvals::CreatePendingApprovalRequest request) override {
    return inner_->create_pending_approval(std::move(request));
  }
  StorageResult<std::optional<pending_approvals::PendingApprovalRecord>> get_pending_approval(
      std::string approval_id) override {
    return inner_->get_pending_approval(std::move(approval_id));
  }
  // The outcome of recording a decision comes straight from the inner store.
  StorageResult<pending_approvals::ApprovalDecisionOutcome> record_approval_decision(
      pending_approvals::RecordApprovalDecisionRequest request) override {
    return inner_->record_approval_decision(std::move(request));
  }
  // Both recovery reads take no arguments and differ only in the row type they return; each is
  // forwarded on its own, so a derived class can change one without the other.
  StorageResult<std::vector<pending_approvals::PendingApprovalRecord>> list_pending_approvals_for_recovery() override {
    return inner_->list_pending_approvals_for_recovery();
  }
  StorageResult<std::vector<pending_approvals::PendingApprovalRow>> scan_pending_approvals_for_recovery() override {
    return inner_->scan_pending_approvals_for_recovery();
  }

 protected:
  // Protected, so a derived class can call the real store from its own overrides, for example to
  // forward after injecting a fault or to skip a write.
  std::shared_ptr<Storage> inner_;
};

}  // namespace agent_storage::contract
