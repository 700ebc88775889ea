#pragma once

// The speaker policies of a conversation room: who should speak next, by the room's policy, given
// its transcript and participants. They serve the next-speaker request and the turn timeout of the
// silence ticker; a floor holder, when a room has one, comes before them and is the caller's
// concern. All are pure: they read their arguments by reference, take no lock and never wait, so
// a caller may run them on a room it holds locked. The custom policy's name is carried, never
// called: it names nobody, as free-for-all does.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/types/conversation_policy.hpp"
#include "agent_proto/types/turn_record.hpp"

namespace agent_runtime::conversation {

// The window of `least_active` that `next_speaker` uses.
inline constexpr std::size_t kLeastActiveWindow = 8;

// The participant with the fewest turns in `transcript` (turns of every type, compared by exact
// sender); among equal counts the first in `participants`. None without participants.
[[nodiscard]] std::optional<std::string> round_robin(const std::vector<agent_proto::TurnRecord>& transcript,
                                                     const std::vector<std::string>& participants);

// As `round_robin`, counting only the last `window` turns when the transcript holds more.
[[nodiscard]] std::optional<std::string> least_active(const std::vector<agent_proto::TurnRecord>& transcript,
                                                      const std::vector<std::string>& participants,
                                                      std::size_t window);

// The first addressee of the newest address turn that is a participant and not that turn's
// sender; address turns whose addressees give nobody are passed over for older ones. Without
// such a turn (or with no turns or no participants), as `round_robin`.
[[nodiscard]] std::optional<std::string> address_by_name(const std::vector<agent_proto::TurnRecord>& transcript,
                                                         const std::vector<std::string>& participants);

// The choice of `policy`: round-robin `round_robin`, least-active `least_active` with
// `kLeastActiveWindow`, address-by-name `address_by_name`; free-for-all and custom none.
[[nodiscard]] std::optional<std::string> next_speaker(const agent_proto::ConversationPolicy& policy,
                                                      const std::vector<agent_proto::TurnRecord>& transcript,
                                                      const std::vector<std::string>& participants);

}  // namespace agent_runtime::conversation
