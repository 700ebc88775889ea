/*
 * Builds FrameworkError values: their JSON field layout, their plain and debug renderings, and
 * named constructors for common failures. Each constructor composes a human-readable message and,
 * when it has structured context, attaches a JSON object through with_details. In the record
 * layout, retryable and partial_output are marked defaulted, while code, message and details are
 * not.
 */
#include "agent_proto/error/framework_error.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

// U+2192 between spaces: how cycle members and mapping edges are joined.
constexpr std::string_view kArrow = " \xE2\x86\x92 ";

// Shared by both worker validation constructors. Example: worker "w" at "input" gives Validation
// failed for worker 'w' at input.
std::string validation_message(std::string_view worker, std::string_view validation_point) {
  std::string message = "Validation failed for worker '";
  message.append(worker).append("' at ").append(validation_point);
  return message;
}

// Renders an optional JSON value as None or as Some(...) around its dumped text, for debug_string.
std::string debug_optional(const std::optional<Json>& value) {
  if (!value) return "None";
  return "Some(" + json::dump(*value) + ")";
}

}  // namespace

template <>
struct encoding::Fields<FrameworkError> {
  static constexpr auto value = encoding::record("FrameworkError",
      encoding::field("code", &FrameworkError::code),
      encoding::field("message", &FrameworkError::message),
      encoding::field("details", &FrameworkError::details),
      encoding::field("retryable", &FrameworkError::retryable).defaulted(),
      encoding::field("partial_output", &FrameworkError::partial_output).defaulted());
};

// Explicitly instantiates the record codec for FrameworkError in this unit, using the fields
// declared above.
template struct encoding::RecordCodec<FrameworkError>;

// Rvalue overload that moves the error itself into the result instead of copying it, as used in
// the chains on temporaries below.
FrameworkError FrameworkError::with_details(Json value) && {
  details = std::move(value);
  return std::move(*this);
}

// Lvalue overload that leaves the original untouched and returns a changed copy.
FrameworkError FrameworkError::with_details(Json value) const& {
  FrameworkError copy = *this;
  copy.details = std::move(value);
  return copy;
}

// The code's camel-case name in brackets, then a space and the message.
std::string FrameworkError::text() const {
  std::string out = "[";
  out.append(camel_case_name(code)).append("] ").append(message);
  return out;
}

std::string FrameworkError::debug_string() const {
  std::string out = "FrameworkError { code: ";
  out.append(camel_case_name(code));
  out.append(", message: ").append(json::quote_debug(message));
  out.append(", details: ").append(debug_optional(details));
  out.append(", retryable: ").append(retryable ? "true" : "false");
  out.append(", partial_output: ").append(debug_optional(partial_output));
  out.append(" }");
  return out;
}

FrameworkError FrameworkError::binding_parse(std::string_view expression, std::string_view reason) {
  std::string message = "Failed to parse binding expression '";
  message.append(expression).append("': ").append(reason);
  return FrameworkError(FrameworkErrorCode::BindingParseError, std::move(message));
}

// Example: nodes a, b, a give a message ending a → b → a, and the same list goes under
// details.cycle_nodes. With no nodes, the message ends after the colon.
FrameworkError FrameworkError::cycle_detected(std::vector<std::string> nodes) {
  std::string message = "Cycle detected involving nodes: ";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) message.append(kArrow);
    message.append(nodes[i]);
  }
  // Starts as an empty JSON object so keys can be assigned into it.
  Json details(Json::value_t::object);
  details["cycle_nodes"] = encoding::to_json(nodes);
  return FrameworkError(FrameworkErrorCode::DagCycleDetected, std::move(message)).with_details(std::move(details));
}

FrameworkError FrameworkError::validation_failed(std::string_view worker, std::string_view validation_point,
                                                 std::vector<ValidationError> errors) {
  Json details(Json::value_t::object);
  details["errors"] = encoding::to_json(errors);
  details["validation_point"] = std::string(validation_point);
  details["worker"] = std::string(worker);
  return FrameworkError(FrameworkErrorCode::WorkerInputValidationFailed, validation_message(worker, validation_point))
      .with_details(std::move(details));
}

FrameworkError FrameworkError::policy_validation_failed(std::string_view worker, std::string_view validation_point,
                                                        std::vector<PolicyEnforcementFailure> failures) {
  // Only the exact point "output" selects the output code. Every other point is reported as an
  // input validation failure.
  const auto code = validation_point == "output" ? FrameworkErrorCode::WorkerOutputValidationFailed
                                                 : FrameworkErrorCode::WorkerInputValidationFailed;
  Json details(Json::value_t::object);
  details["failures"] = encoding::to_json(failures);
  details["validation_point"] = std::string(validation_point);
  details["worker"] = std::string(worker);
  return FrameworkError(code, validation_message(worker, validation_point)).with_details(std::move(details));
}

FrameworkError FrameworkError::mapping_validation_failed(std::string_view source_node, std::string_view target_node,
                                                         std::string_view target_field,
                                                         std::string_view binding_expression,
                                                         std::vector<ValidationError> errors) {
  std::string message = "Data mapping validation failed on edge ";
  message.append(source_node).append(kArrow).append(target_node);
  message.append(" for field '").append(target_field).append("'");
  Json details(Json::value_t::object);
  details["binding_expression"] = std::string(binding_expression);
  details["errors"] = encoding::to_json(errors);
  details["source_node"] = std::string(source_node);
  details["target_field"] = std::string(target_field);
  details["target_node"] = std::string(target_node);
  // The validation point is fixed here, whereas the two worker constructors take it as an
  // argument.
  details["validation_point"] = "mapping";
  return FrameworkError(FrameworkErrorCode::BindingMappingValidationFailed, std::move(message))
      .with_details(std::move(details));
}

}  // namespace agent_proto
