// The record codec over the declarations a Register carries: the whole registration payload
// (capabilities with their workers, tools, teams, orchestrators, interceptors, context providers,
// schedules, webhooks and event subscribers; permissions; process information). A record read
// from the input is written in declaration order and in ascending key order; both texts read back
// to the same record, and the ascending text is the text of the record's JSON value. Its
// diagnostic form hides the keys it carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/registration_messages.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

using agent_proto::RegisterMsg;
using quelmo_fuzz::check;
namespace encoding = agent_proto::encoding;

namespace {

// The diagnostic form shows neither the registration's key nor the orchestrator's: a secret of
// eight bytes or more that the record holds nowhere else (so that no other field can show it) is
// absent from the debug string.
void check_secrets_hidden(const RegisterMsg& record) {
  std::vector<std::string> secrets;
  RegisterMsg without = record;
  if (record.api_key) {
    secrets.push_back(*record.api_key);
    without.api_key.reset();
  }
  if (record.capabilities.orchestrator && record.capabilities.orchestrator->api_key) {
    secrets.push_back(*record.capabilities.orchestrator->api_key);
    without.capabilities.orchestrator->api_key.reset();
  }
  const std::string rest = encoding::to_text(without);
  const std::string shown = record.debug_string();
  for (const auto& secret : secrets) {
    if (secret.size() < 8 || rest.find(secret) != std::string::npos) continue;
    if (std::string_view(agent_proto::kRedactedSecret).find(secret) != std::string_view::npos) continue;
    check(shown.find(secret) == std::string::npos, "the debug string hides the keys", shown);
  }
}

}  // namespace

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
  check_secrets_hidden(*record);
  return 0;
}
