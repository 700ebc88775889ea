/*
 * Chooses the listing text for what an entry starts: its target string, else its joined
 * worker_list, else "?".
 */
#include "lib/run_target.hpp"

#include <optional>

#include "agent_cli/reply_fields.hpp"

namespace agent_cli {

std::string run_target_text(const agent_proto::Json& entry) {
  if (auto target = reply::text(entry, "target")) return std::move(*target);
  if (auto workers = reply::joined_texts(entry, "worker_list", ",")) return std::move(*workers);
  return "?";
}

}  // namespace agent_cli
