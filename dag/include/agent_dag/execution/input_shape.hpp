#pragma once

// Bringing a node's assembled input in line with what its input validation policies made of a
// copy of it (values coerced or defaulted, fields dropped), while the fields that take no part in
// validation (race() and stream() fields) keep the values the executor gave them.

#include <set>
#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_dag::execution {

// Changes the object `real` in place: first removes every member that `shape` does not hold and
// that is not in `excluded`; then sets each member of `shape` whose name is not excluded to a
// copy of its value in `shape`. Either argument that is no object leaves `real` unchanged.
// Cannot fail.
void merge_shape_into_real(agent_proto::Json& real, const agent_proto::Json& shape,
                           const std::set<std::string>& excluded);

}  // namespace agent_dag::execution
