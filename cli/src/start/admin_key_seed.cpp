/*
 * Seeds the administrator key during start-up. The variable is read and trimmed. The raw value is
 * wiped, and the trimmed copy is handed to the runtime's bootstrap. The bootstrap's task is
 * wrapped in `report`, which logs what the bootstrap found and turns a framework error into the
 * command's error. An absent or empty value yields a ready task with no outcome.
 */
#include "start/admin_key_seed.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_crypto/wiped_block.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "start/log_target.hpp"

namespace quelmo::start {
namespace {

using agent_runtime::auth::BootstrapOutcome;
using StepResult = std::expected<std::optional<BootstrapOutcome>, agent_cli::CommandError>;

constexpr std::string_view kAdminKeyVariable = "QUELMO_ADMIN_API_KEY";

// A task that finishes at once with no outcome, so the skip path returns the same task type as the
// bootstrap path.
agent_async::Task<StepResult> skipped() { co_return std::nullopt; }

// Awaits the bootstrap and reports its outcome.
agent_async::Task<StepResult> report(
    agent_async::Task<std::expected<BootstrapOutcome, agent_proto::FrameworkError>> bootstrap) {
  // Only here does the bootstrap actually run; failures come back as framework errors and are
  // translated below.
  auto outcome = co_await std::move(bootstrap);
  if (!outcome) co_return std::unexpected(admin_key_bootstrap_failed(outcome.error()));
  switch (*outcome) {
    case BootstrapOutcome::Seeded:
      agent_log::info(kLogTarget, "Admin api_key seeded into api_keys table from QUELMO_ADMIN_API_KEY");
      break;
    case BootstrapOutcome::AlreadyPresent:
      agent_log::info(kLogTarget, "Admin api_key already present in api_keys table (idempotent boot)");
      break;
    case BootstrapOutcome::Collision:
      agent_log::warn(
          kLogTarget,
          "QUELMO_ADMIN_API_KEY lookup prefix collides with an existing row whose hash does not match; existing row "
          "left intact. Rotate via `quelmo admin keys rotate <id>` or restore the previous env value.");
      break;
  }
  // Every outcome, a collision included, is returned as success, so start-up continues after the
  // warning.
  co_return *outcome;
}

}  // namespace

agent_cli::CommandError admin_key_bootstrap_failed(const agent_proto::FrameworkError& error) {
  // Absent details print "None"; present ones print as "Some(" plus the compact JSON plus ")".
  const std::string details = error.details ? "Some(" + agent_proto::json::dump(*error.details) + ")" : "None";
  return agent_cli::CommandError(fmt::format("Admin api_key bootstrap failed: code={}, message={}, details={}",
                                             agent_proto::camel_case_name(error.code), error.message, details));
}

// A plain function, not a coroutine: the lookup, trim and wipe all happen when it is called,
// before the returned task is awaited.
agent_async::Task<StepResult> seed_admin_api_key(const EnvironmentLookup& environment,
                                             std::shared_ptr<agent_storage::Storage> storage,
                                             std::string default_org_id,
                                             std::shared_ptr<agent_async::BlockingPool> cpu) {
  std::optional<std::string> value = environment(std::string(kAdminKeyVariable));
  if (!value) return skipped();
  std::string trimmed;
  // A value that is not valid UTF-8 leaves `trimmed` empty, so it takes the skip path below.
  if (agent_proto::text::is_valid_utf8(*value)) trimmed = agent_proto::text::trim_white_space(*value);
  // The raw value is wiped on every path, valid or not, before anything returns.
  agent_crypto::secret::wipe(*value);
  if (trimmed.empty()) return skipped();
  // The bootstrap takes the trimmed text over and wipes it before it returns its task.
  return report(agent_runtime::auth::bootstrap_admin_api_key(std::move(storage), std::move(default_org_id),
                                                             std::move(trimmed), std::move(cpu)));
}

}  // namespace quelmo::start
