#pragma once

// Protocol versions and the range check of the registration handshake. A protocol version is a
// text "major", "major.minor" or "major.minor.more...", where major and minor are unsigned
// 32-bit decimal numbers and anything after the second part is ignored. Versions are ordered by
// major, then minor. This header only parses and compares; refusing a peer and wording the
// refusal belong to the connection handling.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace agent_proto::version {

// The protocol version this runtime speaks, and the oldest one it accepts from a peer.
inline constexpr std::string_view kProtocolVersion = "0.1";
inline constexpr std::string_view kMinimumSupportedVersion = "0.1";

// parse_major_minor()
//
// Returns (major, minor) of `text`, or nothing when `text` is not a version. The text is split
// at every "."; major is the first part, minor the second (0 when there is no "."); further
// parts are not looked at. Each of major and minor is one optional "+" followed by one or more
// ASCII digits (leading zeros allowed) with a value of at most 4294967295. Nothing is trimmed.
// Pure; callable from any thread.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text);

// is_protocol_version_compatible()
//
// True when `version`, `minimum` and `maximum` all parse and minimum <= version <= maximum
// (both bounds inclusive, compared by major, then minor); false otherwise, also when any of
// the three does not parse or when minimum lies above maximum. Never fails; pure.
[[nodiscard]] bool is_protocol_version_compatible(std::string_view version, std::string_view minimum,
                                                  std::string_view maximum);

}  // namespace agent_proto::version
