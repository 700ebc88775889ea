// Session files: a session read from the input (as the file store reads a file) is written in
// the file form and the database form and read back to the same session, and its JSON value
// reads back the same as well. Its summary, the listing's form, reads back the same; the
// operations of a loaded session (branching, checkpoints) work on whatever the file held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "agent_sessions/model/session_meta.hpp"
#include "support/fuzz_input.hpp"

using namespace agent_sessions::model;
using quelmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto session = read_session_text(quelmo_fuzz::as_text(data, size));
  if (!session) {
    check(agent_proto::text::is_valid_utf8(session.error().text()), "read error is valid UTF-8",
          session.error().text());
    return 0;
  }
  for (const auto& text : {write_session_indented(*session), write_session_compact(*session)}) {
    check(agent_proto::text::is_valid_utf8(text), "written session is valid UTF-8", text);
    auto reread = read_session_text(text);
    check(reread.has_value(), "a written session reads back", reread ? text : reread.error().text() + "\n" + text);
    check(*reread == *session, "a written session reads back the same", text);
  }
  const auto value = session_to_json(*session);
  auto from_value = read_session_value(value);
  check(from_value.has_value() && *from_value == *session, "the JSON value reads back the same",
        agent_proto::json::dump(value));

  const std::vector<SessionMeta> summaries{summary_of(*session)};
  auto listed = read_meta_list(meta_list_to_json(summaries));
  check(listed.has_value() && *listed == summaries, "a summary reads back the same");

  Session changed = *session;
  for (const auto& [key, node] : session->nodes) {
    check(changed.branch_from(key, "fuzz").has_value(), "a node of the session can head the branch", key);
    break;
  }
  for (const auto& [name, node_id] : session->checkpoints) {
    const auto restored = changed.checkpoint_restore(name);
    check(restored.has_value() == session->nodes.contains(node_id), "a checkpoint restores while its node is there",
          name);
  }
  if (session->active_branch) {
    const auto created = changed.checkpoint_create("fuzz", std::nullopt);
    check(created.has_value() == changed.nodes.contains(*changed.active_branch),
          "a checkpoint is made at the active branch while its node is there");
  }
  return 0;
}
