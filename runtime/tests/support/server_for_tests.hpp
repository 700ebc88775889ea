#pragma once

// A runtime server for tests: built from a configuration with the sandbox backend that every
// host has, empty registries and a blocking pool of one thread; the process-wide hashing cost
// and frame-size limit are put back when the builder goes away.

#include <memory>
#include <utility>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/clock.hpp"
#include "agent_auth/hash.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::test_support {

class ServerBuilder {
 public:
  ServerBuilder() : argon2_(agent_auth::hash::argon2_cost()), size_limit_(agent_proto::codec::max_message_size()) {}
  ~ServerBuilder() {
    agent_auth::hash::set_argon2_cost(argon2_.memory_kib, argon2_.iterations, argon2_.parallelism);
    agent_proto::codec::set_max_message_bytes(size_limit_);
  }
  ServerBuilder(const ServerBuilder&) = delete;
  ServerBuilder& operator=(const ServerBuilder&) = delete;

  // The defaults, with the "unrestricted" sandbox backend and the webhook listener on a port of
  // the system's choice.
  static config::RuntimeConfig base_config() {
    config::RuntimeConfig config;
    config.sandbox.backend = "unrestricted";
    config.webhook_ingress.port = 0;
    return config;
  }

  server::RuntimeServer build(config::RuntimeConfig config = base_config(),
                              std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock()) const {
    return build_over(std::move(config),
                      std::make_shared<const agent_providers::registry::ProviderRegistry>(
                          agent_providers::registry::ProviderRegistry::with_default_models()),
                      std::make_shared<agent_skills::registry::SkillRegistry>(8), std::move(clock));
  }

  // A server over the given provider and skill registries (neither null).
  server::RuntimeServer build_over(config::RuntimeConfig config,
                                   std::shared_ptr<const agent_providers::registry::ProviderRegistry> providers,
                                   std::shared_ptr<agent_skills::registry::SkillRegistry> skills,
                                   std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock()) const {
    return server::RuntimeServer::with_registries(std::move(config), std::move(providers), std::move(skills), blocking_,
                                                  std::move(clock));
  }

  // The blocking pool of the servers it builds.
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& blocking() const { return blocking_; }

 private:
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(1);
  agent_auth::hash::Argon2Cost argon2_;
  std::uint32_t size_limit_;
};

}  // namespace agent_runtime::test_support
