#pragma once

// One tool that an extension serves: its name, a description, the JSON Schema of its arguments
// and optionally of its result, and how it behaves (streaming, steerable, latency and cost
// classes, whether a repeated call is safe, whether a call needs approval, which sandbox needs
// it has). The registry finds a tool's declaration by name and answers "registry.describe_tool"
// with it; the schemas are carried, never parsed or checked here.

#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/classification.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_proto {

struct ToolDeclaration {
  std::string name;
  std::string description;
  // The JSON Schema of the call's arguments; any JSON value, null included.
  Json parameters;
  // The JSON Schema of the result, when declared.
  std::optional<Json> return_schema;
  bool streaming = false;
  bool steerable = false;
  LatencyClass latency_class = LatencyClass::seconds;
  CostClass cost_class = CostClass::cheap;
  bool idempotent = false;
  bool requires_approval = false;
  std::optional<Sandbox> sandbox;

  friend bool operator==(const ToolDeclaration&, const ToolDeclaration&) = default;
};

// `name`, `description` and `parameters` are required (in that order of report); the booleans
// default to false, the classes to "seconds" and "cheap", and all of them are always written;
// `return_schema` and `sandbox` are absent when missing or null and left out when absent (an
// empty sandbox is written as {}). Array form: 4 to 11 elements ("struct ToolDeclaration with
// 11 elements").
template <>
struct encoding::Codec<ToolDeclaration> : encoding::RecordCodec<ToolDeclaration> {};
extern template struct encoding::RecordCodec<ToolDeclaration>;

}  // namespace agent_proto
