#pragma once

// Test support: coroutines that drive one client through a test's steps and hand back what each
// step gave.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_sdk/client/runtime_client.hpp"

namespace agent_sdk::test_support {

// Connects to `target` and sends `methods` one after another (parameters {"asked": method});
// the outcome of each request, or the error of the connection.
inline agent_async::Task<std::expected<std::vector<client::RequestResult>, agent_proto::FrameworkError>> requests(
    std::string target, std::vector<std::string> methods) {
  auto client = co_await client::RuntimeClient::connect(target);
  if (!client) co_return std::unexpected(std::move(client).error());
  std::vector<client::RequestResult> results;
  for (const auto& method : methods) {
    auto params = agent_proto::Json::object();
    params["asked"] = method;
    auto result = co_await client->request(method, std::move(params));
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace agent_sdk::test_support
