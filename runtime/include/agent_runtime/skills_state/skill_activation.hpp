#pragma once

// Activating a skill on the server: the skill registry hands out its body (reading "SKILL.md" the
// first time), the server's record of active skills takes it in and names the skills it evicts to
// stay within [skills] `max_skill_tokens`, those leave the registry's active list and lose their
// script tools, and the skill's own scripts become script tools. Both "skill.load" and the model
// completion pipeline activate skills this way. Activation emits no telemetry event and publishes
// nothing; the registry logs "Skill activated" and "Skill deactivated".

#include <expected>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::skills_state {

// activate_skill()
//
// Activates the skill `name` and returns its body (the empty text for a skill without one), in
// this order: `SkillRegistry::activate`; the body's token estimate recorded in the server's
// `SkillActivations` with [skills] `max_skill_tokens` as the budget; each evicted skill, in
// eviction order, deactivated in the registry and its script tools dropped; the skill's scripts
// registered as script tools. Error: SKILL_LOAD_ERROR "Failed to activate skill '{name}': {the
// registry's text}" (no details, not retryable) when the registry refuses: the skill is not
// registered ("Skill '{}' not found"), the registry's active list is full ("Maximum activated
// skills ({}) reached, deactivate a skill first", checked before the name is looked up), or its
// "SKILL.md" cannot be read or parsed ("Failed to load skill '{}': {}"); the record, the
// registry and the script tools are then unchanged. No lock is held across the steps, so
// concurrent activations may interleave after the first. The registry's file read and the file
// checks of the scripts run on the server's blocking pool; call it from a coroutine on an
// io_context.
[[nodiscard]] agent_async::Task<std::expected<std::string, agent_proto::FrameworkError>> activate_skill(
    std::shared_ptr<const server::RuntimeServer> server, std::string name);

}  // namespace agent_runtime::skills_state
