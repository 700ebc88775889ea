#include "agent_proto/json/json.hpp"

// The members of the JSON value type, compiled once for every unit that declares them extern.
template class nlohmann::basic_json<>;
