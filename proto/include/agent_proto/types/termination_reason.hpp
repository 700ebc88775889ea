#pragma once

// Why a conversation room closed: one of its closing criteria was met, a caller closed it, or a
// participant crashed under the crash policy "terminate". Written in the answers that describe a
// room; a caller closing a room may name the reason by its text. Deciding the reason is the
// conversation service's.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// Why a room closed. Three texts differ from the criteria they stand for: "silent_for"
// (`silent_for_ms`), "cost_cap" (`cost_cap_usd`) and "quorum_terminate" (`quorum_pass`).
enum class TerminationReason : std::uint8_t {
  turn_cap,
  consecutive_passes,
  convergence_count,
  silent_for,
  all_have_spoken_once,
  manual,
  cost_cap,
  token_cap,
  predicate,
  participant_crash,
  quorum_terminate,
};

template <>
struct encoding::EnumTexts<TerminationReason> {
  static constexpr std::array<std::string_view, 11> texts{
      "turn_cap",  "consecutive_passes", "convergence_count", "silent_for",        "all_have_spoken_once",
      "manual",    "cost_cap",           "token_cap",         "predicate",         "participant_crash",
      "quorum_terminate"};
  // The reasons' names as messages quote them ("reason Some(TurnCap)").
  static constexpr std::array<std::string_view, 11> names{
      "TurnCap", "ConsecutivePasses", "ConvergenceCount", "SilentFor", "AllHaveSpokenOnce", "Manual",
      "CostCap", "TokenCap",          "Predicate",        "ParticipantCrash", "QuorumTerminate"};
};

}  // namespace agent_proto
