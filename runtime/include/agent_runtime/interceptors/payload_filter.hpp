#pragma once

// The filter of an interceptor or context-provider declaration, tested locally against a hook
// payload or a gather request before any request is sent, so that a declaration only sees the
// payloads it asked for. Values compare exactly: same type and value, objects by member name,
// arrays element by element; an integer never equals a float (1 and 1.0 differ).

#include <optional>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::interceptors {

// True when `payload` passes `filter`:
// - no filter: always;
// - an object filter: when, for every member of the filter, `payload` is an object with a member
//   of the same name whose value equals it (so the empty object passes every payload, objects or
//   not);
// - any other filter: when `payload` equals it as a whole.
// Pure; recurses on the nesting of the values, which the readers of outside input bound.
[[nodiscard]] bool filter_matches(const std::optional<agent_proto::Json>& filter, const agent_proto::Json& payload);

}  // namespace agent_runtime::interceptors
