#pragma once

// The world of the chain tests: a registry and a router over it, and fake extensions that
// register declarations and answer the chain's requests through the router, each logging what it
// was sent into one shared log, so that a test sees the order of calls across extensions.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "registry/declarations.hpp"
#include "support/fake_extension.hpp"

namespace agent_runtime::interceptors::test_chain {

using agent_proto::Json;

// One request an extension received: whose it was, the method and the params.
struct Call {
  std::string extension;
  std::string method;
  Json params;
};

// An extension's answer to a request's params: a result, or an error to send back.
using Reply = std::function<std::expected<Json, agent_proto::FrameworkError>(const Json& params)>;

inline Reply answer_with(Json result) {
  return [result](const Json&) -> std::expected<Json, agent_proto::FrameworkError> { return result; };
}

class ChainWorld {
 public:
  ChainWorld() : router_(router::Router::with_default_timeout(registry_, 300000)) {}

  // Registers `capabilities` under the handle "h-{name}" and connects an extension there that
  // answers with `reply`. With `connected` false the extension is registered but has no
  // connection.
  void add_extension(const std::string& name, agent_proto::Capabilities capabilities, Reply reply,
                     bool connected = true) {
    const std::string handle = "h-" + name;
    ASSERT_TRUE(registry::test_declarations::register_extension(registry_, handle, name, std::move(capabilities))
                    .has_value());
    if (!connected) return;
    auto calls = calls_;
    test_support::connect_fake_extension(io_, router_, handle,
                                         [name, reply, calls](const agent_proto::Envelope& envelope) {
                                           const Json& params = envelope.payload.at("params");
                                           calls->add(Call{name, envelope.payload.at("method").get<std::string>(), params});
                                           auto outcome = reply(params);
                                           if (!outcome) return std::vector<agent_proto::ResponseMsg>{
                                               agent_proto::ResponseMsg{std::nullopt, outcome.error()}};
                                           return std::vector<agent_proto::ResponseMsg>{
                                               test_support::result_response(std::move(*outcome))};
                                         });
  }

  [[nodiscard]] std::vector<Call> calls() const { return calls_->all(); }
  [[nodiscard]] const registry::Registry& registry() const { return registry_; }
  [[nodiscard]] const router::Router& router() const { return router_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  registry::Registry registry_;
  router::Router router_;
  std::shared_ptr<test_support::Recorded<Call>> calls_ = std::make_shared<test_support::Recorded<Call>>();
};

}  // namespace agent_runtime::interceptors::test_chain
