#pragma once

// The unit values that configure a conversation room: its shape, the kinds of turn, the reaction
// to a crashed participant, where its transcript is kept and how its turn identifiers are made.
// Each is written as its JSON text; shapes and turn types also have a CamelCase name, the form in
// which the conversation service quotes them in messages (and, lower-cased, stores a shape). What
// each value makes the service do is the service's; these are only the values and their texts.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class ConversationShape : std::uint8_t { decision, brainstorm, status_sync, freeform, custom };

template <>
struct encoding::EnumTexts<ConversationShape> {
  static constexpr std::array<std::string_view, 5> texts{"decision", "brainstorm", "status-sync", "freeform", "custom"};
  static constexpr std::array<std::string_view, 5> names{"Decision", "Brainstorm", "StatusSync", "Freeform", "Custom"};
};

// The kind of one turn. Read from its text only (the CamelCase name is refused); the stored
// list of a room's allowed turn types is a JSON array of these texts.
enum class TurnType : std::uint8_t { speak, address, reply, pushback, agree, pass };

template <>
struct encoding::EnumTexts<TurnType> {
  static constexpr std::array<std::string_view, 6> texts{"speak", "address", "reply", "pushback", "agree", "pass"};
  static constexpr std::array<std::string_view, 6> names{"Speak", "Address", "Reply", "Pushback", "Agree", "Pass"};
};

// What happens when a participant's extension crashes: its turn is passed for it, nothing is
// done, or the room closes.
enum class ParticipantCrashPolicy : std::uint8_t { auto_pass, wait, terminate };

template <>
struct encoding::EnumTexts<ParticipantCrashPolicy> {
  static constexpr std::array<std::string_view, 3> texts{"auto_pass", "wait", "terminate"};
};

// Where a room's transcript is kept: in memory or in the database.
enum class ConversationPersist : std::uint8_t { memory, db };

template <>
struct encoding::EnumTexts<ConversationPersist> {
  static constexpr std::array<std::string_view, 2> texts{"memory", "db"};
};

// The form of a room's turn identifiers.
enum class IdScheme : std::uint8_t { ulid, uuid };

template <>
struct encoding::EnumTexts<IdScheme> {
  static constexpr std::array<std::string_view, 2> texts{"ulid", "uuid"};
};

}  // namespace agent_proto
