#pragma once

// How the database forms of the stores keyed by (tenant id, name) answer instead of failing.
// Their callers never see a storage error: each operation turns one into a neutral answer
// (nothing, false, an empty list, no answer) and, unless the error is the expected refusal of
// the operation, into one error-level log line. A `Conflict` on create (the key is taken) and a
// `NotFound` on delete (no such row) are answered without a log line; they are recognised by
// the storage error's code, never by its text.
//
// Log line: "{noun} {operation} failed" followed by the fields target, error (the storage
// error's text form, "QueryFailed: sqlite query failed", which never holds a database
// password), tenant_id and name; the list line carries target and error only. The operations
// are written "create", "get", "list", "delete" and "touch last_fired".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_runtime/tenant_store/tenant_key.hpp"
#include "agent_storage/error.hpp"

namespace agent_runtime::tenant_store {

using agent_storage::error::StorageError;

enum class StoreOperation : std::uint8_t { create, get, list, remove, touch_last_fired };

// The word of an operation in log lines: "create", "get", "list", "delete", "touch last_fired".
[[nodiscard]] std::string_view operation_text(StoreOperation operation) noexcept;

// True when `error` is the refusal that `operation` expects and answers without a log line:
// code Conflict for create, code NotFound for delete. Pure.
[[nodiscard]] bool is_quiet_refusal(StoreOperation operation, const StorageError& error) noexcept;

class NeutralAnswers {
 public:
  // `target` is the target of the store's log lines ("agent_runtime::schedule::store"); `noun` is
  // the record's name in their messages ("dag schedule"). Both texts are copied.
  NeutralAnswers(std::string_view target, std::string_view noun) : target_(target), noun_(noun) {}

  // "{noun} {operation} failed": the message of a logged failure of `operation`.
  [[nodiscard]] std::string failure_message(StoreOperation operation) const;

  // The record that create returned, or nothing when it failed (logged unless a Conflict).
  template <class R>
  [[nodiscard]] std::optional<R> created(std::expected<R, StorageError> result, const TenantKey& key) const {
    if (!result) {
      report(StoreOperation::create, result.error(), &key);
      return std::nullopt;
    }
    return std::move(*result);
  }

  // The record that get found, or nothing when there is none or the call failed (logged).
  template <class R>
  [[nodiscard]] std::optional<R> found(std::expected<std::optional<R>, StorageError> result, const TenantKey& key) const {
    if (!result) {
      report(StoreOperation::get, result.error(), &key);
      return std::nullopt;
    }
    return std::move(*result);
  }

  // The records that list returned, or an empty list when it failed (logged).
  template <class R>
  [[nodiscard]] std::vector<R> listed(std::expected<std::vector<R>, StorageError>&& result) const {
    if (!result) {
      report(StoreOperation::list, result.error(), nullptr);
      return {};
    }
    return std::move(*result);
  }

  // True when delete removed a row; false when there was none or the call failed (logged unless
  // a NotFound).
  [[nodiscard]] bool removed(const std::expected<void, StorageError>& result, const TenantKey& key) const {
    if (!result) {
      report(StoreOperation::remove, result.error(), &key);
      return false;
    }
    return true;
  }

  // Logs a failed touch; a successful one needs no answer.
  void touched(const std::expected<void, StorageError>& result, const TenantKey& key) const {
    if (!result) report(StoreOperation::touch_last_fired, result.error(), &key);
  }

 private:
  // Logs a failure at error level, with the fields error, tenant_id and name, unless it is the
  // operation's quiet refusal. `key` is null for list, whose line carries error only. Thread-safe.
  void report(StoreOperation operation, const StorageError& error, const TenantKey* key) const;

  std::string target_;
  std::string noun_;
};

}  // namespace agent_runtime::tenant_store
