#pragma once

// The time an envelope is made, shared by the two envelope forms.

#include <string>

namespace agent_proto::envelope_detail {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated.
std::string envelope_time();

}  // namespace agent_proto::envelope_detail
