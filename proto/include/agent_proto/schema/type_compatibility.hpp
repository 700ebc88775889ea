#pragma once

// Static compatibility of two wired fields: whether every value a source field's schema allows
// fits what the target field's schema accepts, judged from the "type", "items", "properties",
// "required" and "enum" keywords alone. Graph validation reports a finding as an error of the
// edge; team health checks turn it into an incompatibility with a suggestion. No value is
// looked at, and keywords other than these are not compared.

#include <optional>
#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_proto {

// One finding: what the target accepts, what the source gives, and a sentence for people.
struct TypeIncompatibility {
  std::string target_expects;
  std::string source_provides;
  std::string explanation;

  friend bool operator==(const TypeIncompatibility&, const TypeIncompatibility&) = default;
};

namespace schema {

// The first incompatibility between the source field schema and the target field schema, or
// none. A schema's type is its "type" when that is a text. With both types: the same "array"
// compares the two "items"; the same "object" walks the target's "required" names in order
// ("field '{}'" / "field not present in source" / "Target requires field '{}' but source
// doesn't have it" for a name the source's "properties" lacks, else the two property schemas
// compared in turn); "integer" feeds "number"; "number" into "integer" is "Numeric narrowing:
// not every number is an integer"; any other pair is "Type mismatch: source is '{}', target
// expects '{}'". Then, when both have an "enum" list, the first source member that equals no
// target member (exact JSON equality) gives "one of {}" / its JSON text / "Source enum value {}
// is not in target enum {}", the lists in debug notation. Pure; schemas nested deeper than the
// JSON nesting bound are not compared further.
[[nodiscard]] std::optional<TypeIncompatibility> check_type_compatibility(const Json& source, const Json& target);

}  // namespace schema
}  // namespace agent_proto
