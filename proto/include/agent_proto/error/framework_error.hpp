#pragma once

// The one error value of the runtime. Every fallible runtime operation reports failure with a
// FrameworkError, and it is the error that peers see: in responses, stream closes, run events,
// run results and the durable journal. It carries a code, a message, optional structured
// details, whether repeating the operation may succeed, and optional partial output. It is a
// plain value with no identity and no chain of causes.
//
// Forms: the text form "[{CamelCase code}] {message}" (logs, printed errors); the JSON form
// {code (wire text), message, details?, retryable, partial_output?}, in that key order when
// written straight to text and in ascending key order as a JSON value.

#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error_code.hpp"
#include "agent_proto/error/validation_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/policy_enforcement_failure.hpp"

namespace agent_proto {

struct FrameworkError {
  FrameworkErrorCode code = FrameworkErrorCode::InternalError;
  std::string message;
  std::optional<Json> details;
  bool retryable = false;
  std::optional<Json> partial_output;

  FrameworkError() = default;
  // An error with this code and message: no details, not retryable, no partial output. Raisers
  // that need `retryable` or `partial_output` set the fields directly.
  FrameworkError(FrameworkErrorCode error_code, std::string error_message)
      : code(error_code), message(std::move(error_message)) {}

  // The error with `details` replaced by `value` (earlier details are dropped, never merged); a
  // JSON null becomes present details holding null.
  FrameworkError with_details(Json value) &&;
  FrameworkError with_details(Json value) const&;

  // "[{CamelCase code}] {message}".
  std::string text() const;
  // The diagnostic rendering: the record name and its five fields in declaration order, e.g.
  // FrameworkError { code: DagTimeout, message: "..", details: None, retryable: false,
  // partial_output: Some(..) }.
  std::string debug_string() const;

  // ---- Named constructors. Each fixes the code, the wording and the detail keys; none is
  // retryable or carries partial output. Names are inserted unchanged, never escaped.

  // BINDING_PARSE_ERROR "Failed to parse binding expression '{expression}': {reason}"; no details.
  static FrameworkError binding_parse(std::string_view expression, std::string_view reason);
  // DAG_CYCLE_DETECTED "Cycle detected involving nodes: {names joined by " → "}"; details
  // {cycle_nodes: [names in the order given]}.
  static FrameworkError cycle_detected(std::vector<std::string> nodes);
  // WORKER_INPUT_VALIDATION_FAILED, whatever the point: "Validation failed for worker '{worker}'
  // at {point}"; details {errors, validation_point, worker}.
  static FrameworkError validation_failed(std::string_view worker, std::string_view validation_point,
                                          std::vector<ValidationError> errors);
  // WORKER_OUTPUT_VALIDATION_FAILED when the point is exactly "output", else
  // WORKER_INPUT_VALIDATION_FAILED; the same message; details {failures, validation_point, worker}.
  static FrameworkError policy_validation_failed(std::string_view worker, std::string_view validation_point,
                                                 std::vector<PolicyEnforcementFailure> failures);
  // BINDING_MAPPING_VALIDATION_FAILED "Data mapping validation failed on edge {source} → {target}
  // for field '{field}'"; details {binding_expression, errors, source_node, target_field,
  // target_node, validation_point: "mapping"}.
  static FrameworkError mapping_validation_failed(std::string_view source_node, std::string_view target_node,
                                                  std::string_view target_field, std::string_view binding_expression,
                                                  std::vector<ValidationError> errors);

  friend bool operator==(const FrameworkError&, const FrameworkError&) = default;
};

// Read from an object (code and message required; details and partial_output absent when
// missing or null; retryable false when missing) or from the array
// [code, message, details, retryable?, partial_output?].
template <>
struct encoding::Codec<FrameworkError> : encoding::RecordCodec<FrameworkError> {};
extern template struct encoding::RecordCodec<FrameworkError>;

}  // namespace agent_proto
