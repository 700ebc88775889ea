// JSON Schema compile and validate. The input is a schema text, a NUL byte and an instance text
// (no NUL: the instance is null); the draft assumed when the schema names none is chosen by the
// input's length. A compiled schema validates the instance and the schema document itself (a
// schema is a value like any other); the quick answer agrees with the full list of violations,
// and every text of a violation and of a refusal is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/schema/validator.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_proto::Json;
using agent_proto::schema::Draft;
using agent_proto::schema::Validator;
using quelmo_fuzz::check;

void check_validation(const Validator& validator, const Json& instance) {
  const auto errors = validator.validate(instance);
  check(validator.is_valid(instance) == errors.empty(), "is_valid agrees with validate",
        agent_proto::json::dump(instance));
  for (const auto& error : errors) {
    check(agent_proto::text::is_valid_utf8(error.path) && agent_proto::text::is_valid_utf8(error.message) &&
              agent_proto::text::is_valid_utf8(error.constraint),
          "violation texts are valid UTF-8", error.message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = quelmo_fuzz::split_parts(quelmo_fuzz::as_text(data, size), 2);
  auto schema = agent_proto::json::parse(parts[0]);
  if (!schema) return 0;
  Json instance = nullptr;
  if (parts.size() > 1) {
    auto read = agent_proto::json::parse(parts[1]);
    if (!read) return 0;
    instance = std::move(*read);
  }
  constexpr Draft kDrafts[] = {Draft::draft2020_12, Draft::draft2019_09, Draft::draft7};
  auto validator = Validator::compile(*schema, kDrafts[size % 3]);
  if (!validator) {
    check(agent_proto::text::is_valid_utf8(validator.error()), "compile error is valid UTF-8", validator.error());
    return 0;
  }
  check_validation(*validator, instance);
  check_validation(*validator, *schema);
  return 0;
}
