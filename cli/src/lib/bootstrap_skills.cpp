/*
 * Loads the configured skill directories into a registry by running the loader on the blocking
 * pool and handing its result back to the awaiting coroutine.
 */
#include "lib/bootstrap_skills.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_skills/loader/loader.hpp"

namespace agent_cli {

agent_async::Task<
    std::expected<std::shared_ptr<agent_skills::registry::SkillRegistry>, agent_skills::registry::SkillScanError>>
bootstrap_skills_from_config(const agent_runtime::config::RuntimeConfig& config,
                             std::shared_ptr<agent_async::BlockingPool> blocking) {
  std::optional<std::expected<std::shared_ptr<agent_skills::registry::SkillRegistry>,
                              agent_skills::registry::SkillScanError>>
      loaded;
  // The lambda captures `loaded` and `config` by reference. Both outlive the await below, during
  // which this coroutine frame stays suspended, and `loaded` is read only after that await.
  std::function<void()> load = [&loaded, &config] {
    loaded = agent_skills::loader::load_all_skills(std::nullopt, config.skills.directories, std::nullopt,
                                                   static_cast<std::size_t>(config.skills.max_activated));
  };
  co_await blocking->run(std::move(load));
  co_return std::move(*loaded);
}

}  // namespace agent_cli
