#pragma once

// One worker that an extension offers: a named unit of work with a JSON Schema for its input
// and one for its output, which workflows use as nodes. It carries how each input field is
// wired (bindings), what the worker needs (tools, skills, a preferred model, sandbox needs),
// how many calls it takes at once, the condition that gates it, its classes, and per-field
// validation policies. The registry keeps declarations by name; graph derivation and the
// executor read them. Nothing is checked here: the registry refuses a concurrency of 0 and
// checks the schemas.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/types/classification.hpp"
#include "agent_proto/types/condition.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_proto {

struct WorkerDeclaration {
  std::string name;
  std::string description;
  // Any JSON value, null included; carried, not checked here.
  Json input_schema;
  Json output_schema;
  // Input field name to its binding.
  std::map<std::string, Binding> bindings;
  std::vector<std::string> tools_required;
  std::vector<std::string> skills_required;
  std::optional<std::string> model_preference;
  std::uint32_t concurrency = 1;
  // One condition, whatever the plural key says.
  std::optional<Condition> conditions;
  LatencyClass latency_class = LatencyClass::seconds;
  CostClass cost_class = CostClass::cheap;
  bool streaming = false;
  bool steerable = false;
  // Field name to policy; present and empty differs from absent.
  std::optional<std::map<std::string, ValidationPolicy>> validation_policies;
  std::optional<Sandbox> sandbox;
  std::optional<IdempotencyPosture> idempotency;
};

// `name`, `description`, `input_schema` and `output_schema` are required, in that order of
// report; the other keys take their defaults when missing (`concurrency` 1, "seconds",
// "cheap", false, empty) and the five optional ones are absent when missing or null. Written:
// every field except the two lists (when empty) and the optional ones (when absent); an empty
// `bindings` map and a present, empty `validation_policies` map as {}. Array form: 10 to 17
// elements ("struct WorkerDeclaration with 17 elements").
template <>
struct encoding::Codec<WorkerDeclaration> : encoding::RecordCodec<WorkerDeclaration> {};
extern template struct encoding::RecordCodec<WorkerDeclaration>;

}  // namespace agent_proto
