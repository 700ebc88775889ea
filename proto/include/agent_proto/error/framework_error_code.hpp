#pragma once

// The closed list of error codes that classifies every failure the runtime reports. A code is a
// plain value with two texts: its wire text (upper-case words joined by "_", the only form in
// JSON) and its CamelCase name (the form in log lines and printed errors). The position of a
// code in the list is its identity; the list does not say which codes are retryable or how
// serious they are: the raiser of a failure decides that, and sets `retryable` on the error.
// Families are not contiguous: a few codes were added after the CONVERSATION and SANDBOX runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class FrameworkErrorCode : std::uint8_t {
  // PROTO: the wire protocol: a frame or message that cannot be read or is not acceptable.
  ProtoMalformedMessage,
  ProtoUnknownType,
  ProtoInvalidCorrelationId,
  ProtoCodecError,
  ProtoVersionIncompatible,
  // REGISTRY: the registry of extensions and their declarations.
  RegistryDuplicateId,
  RegistryInvalidSchema,
  RegistryVersionConflict,
  RegistryNotFound,
  RegistryConflict,
  // ORCHESTRATOR: planning a workflow with a language model.
  OrchestratorAmbiguous,
  OrchestratorPlanError,
  // POLICY: a policy that forbids the operation.
  PolicyViolation,
  // TOOL: calling a tool.
  ToolNotFound,
  ToolValidationFailed,
  ToolExecutionError,
  ToolTimeout,
  ToolPermissionDenied,
  // WORKER: dispatching a worker and checking its input and output.
  WorkerNotFound,
  WorkerInputValidationFailed,
  WorkerOutputValidationFailed,
  WorkerExecutionError,
  WorkerTimeout,
  WorkerPermissionDenied,
  // DAG: a workflow run as a whole.
  DagCycleDetected,
  DagNodeFailed,
  DagTimeout,
  DagBudgetExceeded,
  DagValidationFailed,
  // BINDING: binding expressions and the data they map between nodes.
  BindingSchemaMismatch,
  BindingSourceNotFound,
  BindingFieldNotFound,
  BindingMappingFailed,
  BindingMappingValidationFailed,
  BindingParseError,
  // PROVIDER: language-model providers.
  ProviderAuthFailed,
  ProviderRateLimited,
  ProviderModelNotFound,
  ProviderContextTooLong,
  ProviderError,
  // BUDGET: budget limits.
  BudgetSoftLimit,
  BudgetHardLimit,
  BudgetPerCallLimit,
  BudgetWorkerLimit,
  BudgetDagLimit,
  // SESSION: chat sessions and their stores.
  SessionNotFound,
  SessionStorageError,
  SessionCorrupted,
  SessionVersionConflict,
  // SKILL: skills.
  SkillNotFound,
  SkillInvalidFormat,
  SkillLoadError,
  // WEBHOOK: webhooks.
  WebhookConfigInvalid,
  WebhookDispatchFailed,
  // EVENT: the outbound event bus.
  EventBusConfigInvalid,
  EventBusDispatchFailed,
  // AUTHENTICATION: proving who the caller is.
  AuthenticationRequired,
  AuthenticationFailed,
  // AUTHORIZATION: what the caller may do.
  AuthorizationDenied,
  // INLINE: credentials given inline with a request.
  InlineCredentialsDenied,
  // SCHEDULE: cron schedules.
  ScheduleConfigInvalid,
  ScheduleDispatchFailed,
  // CONVERSATION: multi-agent conversations.
  ConversationConfigInvalid,
  ConversationNotFound,
  ConversationTerminated,
  ConversationParticipantNotInRoom,
  ConversationDispatchFailed,
  ConversationShapeViolation,
  ConversationCostCapExceeded,
  ConversationTokenCapExceeded,
  ConversationTurnTimeout,
  // SANDBOX: the sandbox of tools and scripts.
  SandboxUndeclared,
  SandboxDenied,
  SandboxOverrideWidening,
  // SKILL: skills.
  SkillInstallMissingCapabilities,
  // SANDBOX: the sandbox of tools and scripts.
  SandboxBackendUnavailable,
  // STORAGE: the storage backend.
  StorageDriverFailsContract,
  // APPROVAL: human approval of a call.
  ApprovalDenied,
  ApprovalTimedOut,
  // WORKER: dispatching a worker and checking its input and output.
  WorkerExternalSideEffectAtResume,
  // DAG: a workflow run as a whole.
  DagRunNotFound,
  // DURABILITY: durable runs.
  DurabilityNotEnabled,
  // INTERNAL: a fault of the runtime itself.
  InternalError,
};

inline constexpr std::size_t kFrameworkErrorCodeCount = 83;

// The wire text, such as "PROTO_MALFORMED_MESSAGE".
std::string_view to_text(FrameworkErrorCode code);

// The CamelCase name, such as "ProtoMalformedMessage".
std::string_view camel_case_name(FrameworkErrorCode code);

// The code whose wire text is exactly `text` (case-sensitive, nothing trimmed).
std::optional<FrameworkErrorCode> framework_error_code_from_text(std::string_view text);

// Written as the wire text; read from it or from the one-key object form, listing all 83 wire
// texts in order when the text is unknown.
template <>
struct encoding::EnumTexts<FrameworkErrorCode> {
  static const std::array<std::string_view, kFrameworkErrorCodeCount> texts;
};

}  // namespace agent_proto
