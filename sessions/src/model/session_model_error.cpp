/*
 * Words each kind of model error and inserts the carried id or name verbatim.
 */
#include "agent_sessions/model/session_model_error.hpp"

namespace agent_sessions::model {

std::string SessionModelError::message() const {
  switch (kind_) {
    case Kind::NodeNotFound:
      return "node '" + subject_ + "' not found in session";
    case Kind::CheckpointNotFound:
      return "checkpoint '" + subject_ + "' not found";
    case Kind::NoActiveBranch:
      // Breaking out lets the final return also cover any value outside the enumerators.
      break;
  }
  return "session has no active branch";
}

}  // namespace agent_sessions::model
