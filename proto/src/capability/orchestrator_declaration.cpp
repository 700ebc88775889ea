/*
 * Registers OrchestratorDeclaration with the generic record codec and builds its debug text by
 * hand. The field list routes api_key through SecretTextCodec. debug_string writes every member in
 * the field list's order, using small helpers for text lists, optional text and floats. It prints
 * only a placeholder for the API key, and operator<< prints the same string.
 */
#include "agent_proto/capability/orchestrator_declaration.hpp"

#include <cmath>
#include <ostream>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/secret_text.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<OrchestratorDeclaration> {
  using O = OrchestratorDeclaration;
  // Among these fields, only stop_sequences is omitted when empty; name and description are the
  // only fields that are not defaulted.
  static constexpr auto value = encoding::record("OrchestratorDeclaration",
      encoding::field("name", &O::name),
      encoding::field("description", &O::description),
      encoding::field("strategies", &O::strategies).defaulted(),
      encoding::field("max_dag_depth", &O::max_dag_depth).defaulted(),
      encoding::field("max_parallel_dags", &O::max_parallel_dags).defaulted(),
      encoding::field("system_prompt", &O::system_prompt).defaulted(),
      encoding::field("system_prompt_path", &O::system_prompt_path).defaulted(),
      encoding::field("model", &O::model).defaulted(),
      encoding::field("temperature", &O::temperature).defaulted(),
      encoding::field("max_tokens", &O::max_tokens).defaulted(),
      encoding::field("thinking_enabled", &O::thinking_enabled).defaulted(),
      encoding::field("stop_sequences", &O::stop_sequences).defaulted().omit_if_empty(),
      encoding::field("endpoint_name", &O::endpoint_name).defaulted(),
      encoding::field("api_key", &O::api_key).defaulted().codec<encoding::SecretTextCodec>(),
      encoding::field("base_url", &O::base_url).defaulted(),
      encoding::field("provider", &O::provider).defaulted());
};

template struct encoding::RecordCodec<OrchestratorDeclaration>;

namespace {

// Each text is quoted by quote_debug and joined with ", "; an empty list prints as [].
std::string debug_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(json::quote_debug(texts[i]));
  }
  out.push_back(']');
  return out;
}

std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(" + json::quote_debug(*text) + ")" : "None";
}

std::string debug_float(double value) {
  // NaN and infinities have no JSON number form, so they are spelled out before the JSON writer is
  // used; any other value goes through the writer's float formatting.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  json::TextWriter writer(out);
  writer.floating(value);
  return out;
}

}  // namespace

std::string OrchestratorDeclaration::debug_string() const {
  // The text is built by hand, so a new member must be added both here and in the field list
  // above, or it will be missing from the debug output.
  std::string out = "OrchestratorDeclaration { name: ";
  out.append(json::quote_debug(name));
  out.append(", description: ").append(json::quote_debug(description));
  out.append(", strategies: ").append(debug_texts(strategies));
  out.append(", max_dag_depth: ").append(std::to_string(max_dag_depth));
  out.append(", max_parallel_dags: ").append(std::to_string(max_parallel_dags));
  out.append(", system_prompt: ").append(debug_text(system_prompt));
  out.append(", system_prompt_path: ").append(debug_text(system_prompt_path));
  out.append(", model: ").append(debug_text(model));
  // An optional number prints as Some(value) or None; for example, a temperature of 0.5 gives
  // Some(0.5).
  out.append(", temperature: ").append(temperature ? "Some(" + debug_float(*temperature) + ")" : "None");
  out.append(", max_tokens: ").append(max_tokens ? "Some(" + std::to_string(*max_tokens) + ")" : "None");
  out.append(", thinking_enabled: ");
  // The optional flag has three printed states: Some(true), Some(false) and None.
  out.append(thinking_enabled ? (*thinking_enabled ? "Some(true)" : "Some(false)") : "None");
  out.append(", stop_sequences: ").append(debug_texts(stop_sequences));
  out.append(", endpoint_name: ").append(debug_text(endpoint_name));
  out.append(", api_key: ");
  // Only the kRedactedSecret placeholder is printed, so a set key shows as Some with the
  // placeholder and its real text is never written.
  out.append(api_key ? "Some(\"" + std::string(kRedactedSecret) + "\")" : "None");
  out.append(", base_url: ").append(debug_text(base_url));
  out.append(", provider: ").append(debug_text(provider));
  out.append(" }");
  return out;
}

std::ostream& operator<<(std::ostream& out, const OrchestratorDeclaration& declaration) {
  return out << declaration.debug_string();
}

}  // namespace agent_proto
