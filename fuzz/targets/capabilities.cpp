// The record codec over the declarations a Register carries: the whole registration payload
// (capabilities with their workers, tools, teams, orchestrators, interceptors, context providers,
// schedules, webhooks and event subscribers; permissions; process information). A record read
// from the input is written in declaration order and in ascending key order; both texts read back
// to the same record, and the ascending text is the text of the record's JSON value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/registration_messages.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

using agent_proto::RegisterMsg;
using quelmo_fuzz::check;
namespace encoding = agent_proto::encoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = encoding::from_text<RegisterMsg>(quelmo_fuzz::as_text(data, size));
  if (!record) {
    check(agent_proto::text::is_valid_utf8(record.error().text()), "read error is valid UTF-8", record.error().text());
    return 0;
  }
  const agent_proto::Json value = encoding::to_json(*record);
  const std::string declared = encoding::to_text(*record);
  const std::string ascending =
      encoding::to_text(*record, agent_proto::json::Layout::compact, agent_proto::json::KeyOrder::ascending);
  check(ascending == agent_proto::json::dump(value), "ascending text is the text of the JSON value", ascending);
  for (const auto& text : {declared, ascending}) {
    auto reread = encoding::from_text<RegisterMsg>(text);
    check(reread.has_value(), "a written record reads back", reread ? text : reread.error().text() + "\n" + text);
    check(encoding::to_json(*reread) == value, "a written record reads back the same", text);
  }
  auto from_value = encoding::from_json<RegisterMsg>(value);
  check(from_value.has_value() && encoding::to_json(*from_value) == value, "the JSON value reads back the same",
        ascending);
  check(agent_proto::text::is_valid_utf8(record->debug_string()), "debug string is valid UTF-8");
  return 0;
}
