/*
 * Scope helpers used by the closure code: a reach test between team paths, and renderings of
 * scopes as quoted text lists or JSON arrays for error reports.
 */
#include "agent_dag/closure/scope.hpp"

#include <algorithm>

namespace agent_dag::closure {

// A candidate is in reach when its path is a prefix of the consumer's path. For example, [a]
// reaches [a,b], [a,b] does not reach [a], and an empty scope reaches every consumer.
bool is_within_reach(const Scope& candidate, const Scope& consumer) {
  return candidate.size() <= consumer.size() && std::equal(candidate.begin(), candidate.end(), consumer.begin());
}

// Renders a list such as ["x", "y"], with each name placed between double quotes as it stands.
std::string names_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += names[i];
    text += '"';
  }
  text += ']';
  return text;
}

std::string scopes_text(const std::vector<Scope>& scopes) {
  std::string text = "[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) text += ", ";
    text += names_text(scopes[i]);
  }
  text += ']';
  return text;
}

agent_proto::Json scopes_json(const std::vector<Scope>& scopes) {
  agent_proto::Json out = agent_proto::Json::array();
  for (const Scope& scope : scopes) out.push_back(scope);
  return out;
}

}  // namespace agent_dag::closure
