/*
 * Turns storage failures of tenant-store operations into error log lines worded "{noun}
 * {operation} failed". Each line carries the error text and, when a key is given, its tenant id
 * and name. A create that meets a conflict, or a delete that finds nothing, counts as a quiet
 * refusal and is not logged.
 */
#include "agent_runtime/tenant_store/neutral_answers.hpp"

#include "agent_log/dispatch.hpp"

namespace agent_runtime::tenant_store {

std::string_view operation_text(StoreOperation operation) noexcept {
  switch (operation) {
    case StoreOperation::create:
      return "create";
    case StoreOperation::get:
      return "get";
    case StoreOperation::list:
      return "list";
    case StoreOperation::remove:
      // The remove operation is worded "delete" in messages.
      return "delete";
    case StoreOperation::touch_last_fired:
      return "touch last_fired";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

bool is_quiet_refusal(StoreOperation operation, const StorageError& error) noexcept {
  using agent_storage::error::StorageErrorCode;
  return (operation == StoreOperation::create && error.code == StorageErrorCode::Conflict) ||
         (operation == StoreOperation::remove && error.code == StorageErrorCode::NotFound);
}

std::string NeutralAnswers::failure_message(StoreOperation operation) const {
  std::string message = noun_;
  message += ' ';
  message += operation_text(operation);
  message += " failed";
  return message;
}

void NeutralAnswers::report(StoreOperation operation, const StorageError& error, const TenantKey* key) const {
  if (is_quiet_refusal(operation, error)) return;
  if (key == nullptr) {
    agent_log::error(target_, failure_message(operation), {{"error", error.text()}});
    return;
  }
  agent_log::error(target_, failure_message(operation),
                   {{"error", error.text()}, {"tenant_id", key->tenant_id}, {"name", key->name}});
}

}  // namespace agent_runtime::tenant_store
