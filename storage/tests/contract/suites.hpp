#pragma once

// The contract suites, one per family of operations. A backend instantiates each suite it must
// pass with its `StoreFactory`; the cases live in the suite's own source file.

#include "contract/contract_fixture.hpp"

namespace agent_storage::contract {

class MigrationContractTest : public ContractTest {};
class ConversationTurnContractTest : public ContractTest {};
class OrgContractTest : public ContractTest {};
class ApiKeyContractTest : public ContractTest {};
class LlmEndpointContractTest : public ContractTest {};
class PermissionContractTest : public ContractTest {};
class SessionContractTest : public ContractTest {};
class BudgetContractTest : public ContractTest {};
class AuditLogContractTest : public ContractTest {};
class ApprovalContractTest : public ContractTest {};
class DagRunContractTest : public ContractTest {};
class DynamicWebhookContractTest : public ContractTest {};
class EventBusEventContractTest : public ContractTest {};
class DagScheduleContractTest : public ContractTest {};
class ConversationContractTest : public ContractTest {};
class StatementFailureContractTest : public ContractTest {};
class PruneContractTest : public ContractTest {};

}  // namespace agent_storage::contract
