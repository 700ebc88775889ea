#pragma once

// The refusals of the organisation-owned families, built in one place for both backends: every
// NotFound, Conflict and InvariantViolation an operation of organisations, API keys, model
// endpoints, sessions and permission rules returns itself, with its fixed message and the
// lookup keys as details. None is retryable and none carries a source, except the sealing
// failure of a rotation, which keeps the credential library's error.

#include <string>
#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_storage::sql::refusals {

using error::StorageError;
using error::StorageErrorCode;

// InvariantViolation "default org row missing after migrate()", no details.
[[nodiscard]] inline StorageError default_org_missing() {
  return StorageError(StorageErrorCode::InvariantViolation, "default org row missing after migrate()");
}

// Conflict "org name already exists", detail "name".
[[nodiscard]] inline StorageError org_name_taken(std::string_view name) {
  return StorageError(StorageErrorCode::Conflict, "org name already exists").with_detail("name", name);
}

// NotFound "org not found for rename", detail "id".
[[nodiscard]] inline StorageError org_not_found_for_rename(std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "org not found for rename").with_detail("id", id);
}

// NotFound "org not found for remove", detail "id".
[[nodiscard]] inline StorageError org_not_found_for_remove(std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "org not found for remove").with_detail("id", id);
}

// Conflict "cannot remove the default org, rename it instead, or flip QUELMO_MULTI_TENANT off
// first", detail "id".
[[nodiscard]] inline StorageError default_org_not_removable(std::string_view id) {
  return StorageError(StorageErrorCode::Conflict,
                      "cannot remove the default org, rename it instead, or flip QUELMO_MULTI_TENANT off first")
      .with_detail("id", id);
}

// NotFound "api key not found or already revoked", detail "id".
[[nodiscard]] inline StorageError api_key_not_revocable(std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "api key not found or already revoked").with_detail("id", id);
}

// NotFound "api key to rotate not found", detail "id".
[[nodiscard]] inline StorageError api_key_to_rotate_not_found(std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "api key to rotate not found").with_detail("id", id);
}

// Conflict "llm endpoint name already exists in this org", detail "name".
[[nodiscard]] inline StorageError llm_endpoint_name_taken(std::string_view name) {
  return StorageError(StorageErrorCode::Conflict, "llm endpoint name already exists in this org")
      .with_detail("name", name);
}

// NotFound "llm endpoint not found", details "org_id" and "name".
[[nodiscard]] inline StorageError llm_endpoint_not_found(std::string_view org_id, std::string_view name) {
  return StorageError(StorageErrorCode::NotFound, "llm endpoint not found")
      .with_detail("org_id", org_id)
      .with_detail("name", name);
}

// NotFound "llm endpoint not found", detail "id".
[[nodiscard]] inline StorageError llm_endpoint_id_not_found(std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "llm endpoint not found").with_detail("id", id);
}

// NotFound "llm endpoint not found for rename", details "org_id" and "from".
[[nodiscard]] inline StorageError llm_endpoint_not_found_for_rename(std::string_view org_id, std::string_view from) {
  return StorageError(StorageErrorCode::NotFound, "llm endpoint not found for rename")
      .with_detail("org_id", org_id)
      .with_detail("from", from);
}

// NotFound "llm endpoint not found for remove", details "org_id" and "name".
[[nodiscard]] inline StorageError llm_endpoint_not_found_for_remove(std::string_view org_id, std::string_view name) {
  return StorageError(StorageErrorCode::NotFound, "llm endpoint not found for remove")
      .with_detail("org_id", org_id)
      .with_detail("name", name);
}

// InvariantViolation "failed to seal new plaintext key during rotate", the credential
// library's error (its text form) as source.
[[nodiscard]] inline StorageError rotation_seal_failed(std::string crypto_error) {
  return StorageError(StorageErrorCode::InvariantViolation, "failed to seal new plaintext key during rotate")
      .with_source(error::ErrorSource{"crypto", std::move(crypto_error), nullptr});
}

// NotFound "session not found", details "id" and "org_id".
[[nodiscard]] inline StorageError session_not_found(std::string_view org_id, std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "session not found")
      .with_detail("id", id)
      .with_detail("org_id", org_id);
}

// NotFound "session not found for delete", details "id" and "org_id".
[[nodiscard]] inline StorageError session_not_found_for_delete(std::string_view org_id, std::string_view id) {
  return StorageError(StorageErrorCode::NotFound, "session not found for delete")
      .with_detail("id", id)
      .with_detail("org_id", org_id);
}

// Conflict "session id belongs to another org", details "id" and "org_id" (the requesting
// organisation).
[[nodiscard]] inline StorageError session_of_another_org(std::string_view org_id, std::string_view id) {
  return StorageError(StorageErrorCode::Conflict, "session id belongs to another org")
      .with_detail("id", id)
      .with_detail("org_id", org_id);
}

// InvariantViolation "permission row missing after upsert", details "org_id" and
// "extension_id".
[[nodiscard]] inline StorageError permission_row_missing(std::string_view org_id, std::string_view extension_id) {
  return StorageError(StorageErrorCode::InvariantViolation, "permission row missing after upsert")
      .with_detail("org_id", org_id)
      .with_detail("extension_id", extension_id);
}

// NotFound "permission rule not found for delete", details "org_id" and "extension_id".
[[nodiscard]] inline StorageError permission_rule_not_found_for_delete(std::string_view org_id,
                                                                       std::string_view extension_id) {
  return StorageError(StorageErrorCode::NotFound, "permission rule not found for delete")
      .with_detail("org_id", org_id)
      .with_detail("extension_id", extension_id);
}

}  // namespace agent_storage::sql::refusals
