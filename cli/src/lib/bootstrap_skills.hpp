#pragma once

// The skills of `quelmo start`: the directories listed in `skills.directories` loaded into a new
// skill registry, every skill registered as a user skill. No built-in directory and no project
// ".skills" directory are looked at.

#include <expected>
#include <memory>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "agent_skills/registry/skill_registry.hpp"

namespace agent_cli {

// A new registry of at most `skills.max_activated` active skills holding the skills of each
// directory of `skills.directories`, in list order (`agent_skills::loader::load_all_skills`: a
// leading "~/" is the home directory, a directory that cannot be examined is skipped without a
// word). Error: the scan error of the first listed directory that exists but cannot be scanned;
// later directories are not scanned. The directories are read on `blocking`; `config` must stay
// alive until the task ends (the caller awaits it at once).
[[nodiscard]] agent_async::Task<
    std::expected<std::shared_ptr<agent_skills::registry::SkillRegistry>, agent_skills::registry::SkillScanError>>
bootstrap_skills_from_config(const agent_runtime::config::RuntimeConfig& config,
                             std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace agent_cli
