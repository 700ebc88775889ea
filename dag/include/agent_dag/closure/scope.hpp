#pragma once

// Scopes of worker instances in a team closure: the list of team names from the target team
// down to the team that lists the worker (empty outside any team). A producer instance serves a
// consumer when its scope is within reach of the consumer's, that is, a prefix of it. Also the
// one text form in which closure messages quote names and scopes.

#include <string>
#include <vector>

#include "agent_proto/json/json.hpp"

namespace agent_dag::closure {

using Scope = std::vector<std::string>;

// True when `candidate` is no longer than `consumer` and equals its first elements; the empty
// scope is within reach of every scope. Pure.
[[nodiscard]] bool is_within_reach(const Scope& candidate, const Scope& consumer);

// `["a", "b"]`: the names each in double quotes, separated by ", ", in brackets; "[]" when empty.
// Names are inserted as they are. Pure.
[[nodiscard]] std::string names_text(const std::vector<std::string>& names);

// `[["R", "T1"], ["R", "T2"]]`: each scope as `names_text`, separated by ", ", in brackets. Pure.
[[nodiscard]] std::string scopes_text(const std::vector<Scope>& scopes);

// The scopes as a JSON array of arrays of texts. Pure.
[[nodiscard]] agent_proto::Json scopes_json(const std::vector<Scope>& scopes);

}  // namespace agent_dag::closure
