/*
 * Hands a parsed admin command to the keys, llm or orgs runner after reading the multi-tenant
 * switch once from the context's environment. Only the llm branch loads the master key, and a
 * failed load ends the command before run_admin_llm is ever called.
 */
#include "admin/admin_dispatch.hpp"

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/keys_command.hpp"
#include "admin/llm_command.hpp"
#include "admin/orgs_command.hpp"
#include "admin/tenant_rule.hpp"
#include "agent_crypto/kek.hpp"

namespace agent_cli::admin {

agent_async::Task<std::expected<void, CommandError>> run_admin(quelmo::AdminCommand& command,
                                                               quelmo::ProgramContext& context) {
  // Read once and passed to the keys and llm runners; the orgs runner does not take it.
  const bool multi_tenant = multi_tenant_from_env(context.environment);
  if (auto* keys = std::get_if<quelmo::AdminCommand::Keys>(&command)) {
    co_return co_await run_admin_keys(std::move(*keys), multi_tenant, context);
  }
  if (auto* llm = std::get_if<quelmo::AdminCommand::Llm>(&command)) {
    // Loaded only for llm commands, so keys and orgs commands run without a master key in the
    // environment.
    auto kek = agent_crypto::kek::Kek::from_env();
    if (!kek) {
      co_return std::unexpected(CommandError(
          "failed to load QUELMO_MASTER_KEY, set it to a base64 32-byte key before running `quelmo admin llm \u2026` "
          "(underlying error: " +
          kek.error().text() + ")"));
    }
    co_return co_await run_admin_llm(*llm, std::move(*kek), multi_tenant, context);
  }
  // Orgs is the only alternative left after the two checks above; std::get would throw
  // std::bad_variant_access if another alternative reached this line.
  co_return co_await run_admin_orgs(std::move(std::get<quelmo::AdminCommand::Orgs>(command)), context);
}

}  // namespace agent_cli::admin
