#pragma once

// An interceptor that an extension offers at one hook point of the runtime: the hook, a
// priority (lower runs first, negative allowed), whether it only observes the payload or may
// replace it, and an optional filter (any JSON value) that selects the payloads it sees. The
// interceptor chain selects, orders and calls them; this record carries the declaration only.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

enum class InterceptorHook : std::uint8_t {
  before_model_call,
  after_model_call,
  before_tool_execution,
  after_tool_execution,
  on_context_mutation,
  on_compaction,
  before_skill_call,
};

template <>
struct encoding::EnumTexts<InterceptorHook> {
  static constexpr std::array<std::string_view, 7> texts{
      "before_model_call",   "after_model_call", "before_tool_execution", "after_tool_execution",
      "on_context_mutation", "on_compaction",    "before_skill_call"};
};

// An `observe` interceptor only sees the payload; a `modify` one may hand back a replacement.
enum class InterceptorMode : std::uint8_t { observe, modify };

template <>
struct encoding::EnumTexts<InterceptorMode> {
  static constexpr std::array<std::string_view, 2> texts{"observe", "modify"};
};

struct InterceptorDeclaration {
  InterceptorHook hook = InterceptorHook::before_model_call;
  std::int32_t priority = 100;
  InterceptorMode mode = InterceptorMode::observe;
  // Absent matches every payload; never JSON null (null reads as absent).
  std::optional<Json> filter;

  friend bool operator==(const InterceptorDeclaration&, const InterceptorDeclaration&) = default;
};

// `hook` is required; `priority` (100) and `mode` ("observe") take their defaults only when
// missing, null is refused; `filter` is absent when missing or null. Always written: `hook`,
// `priority`, `mode`; `filter` when present. Array form: exactly four elements, an absent filter
// given as null ("struct InterceptorDeclaration with 4 elements").
template <>
struct encoding::Codec<InterceptorDeclaration> : encoding::RecordCodec<InterceptorDeclaration> {};
extern template struct encoding::RecordCodec<InterceptorDeclaration>;

}  // namespace agent_proto
