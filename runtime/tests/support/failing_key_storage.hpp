#pragma once

// A real store whose API-key reads or insert fail on request, as a database that stops answering
// would: each chosen operation returns QueryFailed "sqlite query failed" and touches nothing;
// every other operation reaches the real store.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contract/forwarding_storage.hpp"

namespace agent_runtime::test_support {

class FailingKeyStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // The operation that fails; none fails by default.
  enum class Fault { none, find_by_prefix, list_orgs, list_api_keys, create };
  Fault fault = Fault::none;

  agent_storage::StorageResult<std::vector<agent_storage::api_keys::ApiKeyRecord>> find_api_keys_by_prefix(
      std::string key_prefix) override {
    if (fault == Fault::find_by_prefix) return refused<std::vector<agent_storage::api_keys::ApiKeyRecord>>();
    return ForwardingStorage::find_api_keys_by_prefix(std::move(key_prefix));
  }
  agent_storage::StorageResult<std::vector<agent_storage::orgs::OrgRecord>> list_orgs() override {
    if (fault == Fault::list_orgs) return refused<std::vector<agent_storage::orgs::OrgRecord>>();
    return ForwardingStorage::list_orgs();
  }
  agent_storage::StorageResult<std::vector<agent_storage::api_keys::ApiKeyRecord>> list_api_keys(
      std::string org_id) override {
    if (fault == Fault::list_api_keys) return refused<std::vector<agent_storage::api_keys::ApiKeyRecord>>();
    return ForwardingStorage::list_api_keys(std::move(org_id));
  }
  agent_storage::StorageResult<agent_storage::api_keys::ApiKeyRecord> create_api_key(
      agent_storage::api_keys::CreateApiKeyRequest request) override {
    if (fault == Fault::create) return refused<agent_storage::api_keys::ApiKeyRecord>();
    return ForwardingStorage::create_api_key(std::move(request));
  }

 private:
  template <typename T>
  static agent_storage::StorageResult<T> refused() {
    co_return std::unexpected(
        agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "sqlite query failed"));
  }
};

}  // namespace agent_runtime::test_support
