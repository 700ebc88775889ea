// The JSON text reader and writer. A value read from the input is written compact and indented;
// both texts are valid UTF-8 and read back to the very value. Nesting beyond the bound is
// refused, never followed down the stack. A refusal's text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

using quelmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = quelmo_fuzz::as_text(data, size);
  auto value = agent_proto::json::parse(input);
  if (!value) {
    check(agent_proto::text::is_valid_utf8(value.error().text()), "read error is valid UTF-8", value.error().text());
    return 0;
  }
  for (const auto& text : {agent_proto::json::dump(*value), agent_proto::json::dump_indented(*value)}) {
    check(agent_proto::text::is_valid_utf8(text), "written text is valid UTF-8", text);
    auto reread = agent_proto::json::parse(text);
    check(reread.has_value(), "written text reads back", reread ? text : reread.error().text());
    check(agent_proto::json::exact_equal(*reread, *value), "written text reads back the same value", text);
  }
  return 0;
}
