/*
 * Builds the sandbox's four refusal errors. Each carries its own error code, a one-line message
 * naming the capability (or backend) and a JSON details object holding the same facts as named
 * fields, with every list written as an array of strings. The two helpers in the anonymous
 * namespace format those lists and attach the details.
 */
#include "agent_sandbox/sandbox_errors.hpp"

#include <utility>

#include "agent_proto/json/json.hpp"

namespace agent_sandbox {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Keeps the entries' order; an empty span gives an empty JSON array.
Json text_array(std::span<const std::string> entries) {
  Json array = Json::array();
  for (const std::string& entry : entries) array.push_back(entry);
  return array;
}

// Every public builder ends here, so code, message and details always travel together.
FrameworkError refusal(FrameworkErrorCode code, std::string message, Json details) {
  return FrameworkError(code, std::move(message)).with_details(std::move(details));
}

}  // namespace

// For a capability with no declaration, so the details hold no lists, only the capability and the
// target.
FrameworkError err_undeclared(std::string_view capability, std::string_view attempted_target) {
  std::string message = "Sandbox: capability '";
  message.append(capability).append("' is not declared on the manifest; attempted target '");
  message.append(attempted_target).append("'.");
  Json details = Json::object();
  details["capability"] = std::string(capability);
  details["attempted_target"] = std::string(attempted_target);
  return refusal(FrameworkErrorCode::SandboxUndeclared, std::move(message), std::move(details));
}

// The message names only the capability and the target; the declared and granted lists go into the
// details alone.
FrameworkError err_denied(std::string_view capability, std::span<const std::string> declared,
                          std::span<const std::string> granted, std::string_view attempted_target) {
  std::string message = "Sandbox: capability '";
  message.append(capability).append("' for '").append(attempted_target);
  message.append("' was rejected by the (declared n granted) intersection.");
  Json details = Json::object();
  details["capability"] = std::string(capability);
  details["declared"] = text_array(declared);
  details["granted"] = text_array(granted);
  details["attempted_target"] = std::string(attempted_target);
  return refusal(FrameworkErrorCode::SandboxDenied, std::move(message), std::move(details));
}

// The requested and current lists appear only in the details, under "requested" and
// "current_policy".
FrameworkError err_override_widening(std::string_view capability, std::span<const std::string> requested,
                                     std::span<const std::string> current) {
  std::string message = "Sandbox: per-run override tried to widen '";
  message.append(capability).append("'; only narrowing is allowed.");
  Json details = Json::object();
  details["capability"] = std::string(capability);
  details["requested"] = text_array(requested);
  details["current_policy"] = text_array(current);
  return refusal(FrameworkErrorCode::SandboxOverrideWidening, std::move(message), std::move(details));
}

// The backend's name comes from name_of, so the message and the details spell it the same way.
FrameworkError err_backend_unavailable(backend::BackendKind kind, std::string_view reason) {
  const std::string_view name = backend::name_of(kind);
  std::string message = "Sandbox backend '";
  message.append(name).append("' is unavailable: ").append(reason);
  Json details = Json::object();
  details["backend"] = std::string(name);
  details["reason"] = std::string(reason);
  return refusal(FrameworkErrorCode::SandboxBackendUnavailable, std::move(message), std::move(details));
}

}  // namespace agent_sandbox
