#include "agent_proto/schema/validator.hpp"

#include "compiled_schema.hpp"
#include "compiler.hpp"
#include "keyword_checks.hpp"
#include "reference_resolver.hpp"

namespace agent_proto::schema {

std::expected<Validator, std::string> Validator::compile(const Json& schema, Draft default_draft) {
  auto document = detail::compile_document(schema, default_draft);
  if (!document) return std::unexpected(std::move(document).error());
  const detail::Node* root = (*document)->root;
  return Validator(std::move(*document), root);
}

std::vector<ValidationError> Validator::validate(const Json& instance) const {
  std::vector<ValidationError> errors;
  (void)detail::evaluate_schema(*root_, instance, &errors);
  return errors;
}

bool Validator::is_valid(const Json& instance) const { return detail::evaluate_schema(*root_, instance, nullptr); }

std::optional<Validator> Validator::property(std::string_view name) const {
  const Json& schema = document_->schema;
  if (!schema.is_object()) return std::nullopt;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object() || !properties->contains(name)) return std::nullopt;
  const auto location = detail::pointer_child(detail::pointer_child("", "properties"), name);
  const auto found = document_->nodes_by_location.find(location);
  if (found == document_->nodes_by_location.end()) return std::nullopt;
  return Validator(document_, found->second);
}

Draft Validator::draft() const { return document_->draft; }

}  // namespace agent_proto::schema
