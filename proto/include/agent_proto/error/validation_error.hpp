#pragma once

// One violation found when a JSON value is checked against a JSON Schema: where in the value,
// which rule (as the schema checks render it), what the rule asks for, the offending value and
// a description. Lists of them are the `errors` of validation and mapping failures. Written
// only: the runtime has no reader for it.

#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

struct ValidationError {
  std::string path;
  std::string constraint;
  Json expected;
  Json actual;
  std::string message;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

template <>
struct encoding::Codec<ValidationError> : encoding::RecordCodec<ValidationError, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ValidationError, encoding::Access::write_only>;

}  // namespace agent_proto
