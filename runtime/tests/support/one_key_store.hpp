#pragma once

// An API-key store holding one key, as a database would after the administrator issued it: the
// key's record answers a look-up by its lookup prefix; uses are not recorded.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_async/task.hpp"
#include "agent_runtime/auth/api_key_store.hpp"

namespace agent_runtime::test_support {

class OneKeyStore final : public auth::ApiKeyStore {
 public:
  OneKeyStore(std::string prefix, auth::ApiKeyResolverRecord record)
      : prefix_(std::move(prefix)), record_(std::move(record)) {}

  agent_async::Task<std::vector<auth::ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override {
    std::vector<auth::ApiKeyResolverRecord> found;
    if (prefix == prefix_) found.push_back(record_);
    co_return found;
  }
  agent_async::Task<void> touch_last_used(std::string) override { co_return; }

 private:
  std::string prefix_;
  auth::ApiKeyResolverRecord record_;
};

}  // namespace agent_runtime::test_support
