#pragma once

// A context provider that an extension offers: a name, a priority (lower runs first, negative
// allowed) and an optional filter (any JSON value) that selects the language-model calls it is
// asked to add context to. The context-provider chain selects, orders and calls them; this
// record carries the declaration only.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

struct ContextProviderDeclaration {
  std::string name;
  std::int32_t priority = 100;
  // Absent matches every payload; never JSON null (null reads as absent).
  std::optional<Json> filter;

  friend bool operator==(const ContextProviderDeclaration&, const ContextProviderDeclaration&) = default;
};

// `name` is required; `priority` is 100 only when missing (null is refused); `filter` is absent
// when missing or null and written only when present. Array form: exactly three elements
// ("struct ContextProviderDeclaration with 3 elements").
template <>
struct encoding::Codec<ContextProviderDeclaration> : encoding::RecordCodec<ContextProviderDeclaration> {};
extern template struct encoding::RecordCodec<ContextProviderDeclaration>;

}  // namespace agent_proto
