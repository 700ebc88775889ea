/*
 * Compiles JSON schemas into validators, runs them against instances, and estimates up front
 * whether a schema is costly to compile. compile_cost walks the schema with an explicit stack and
 * gives up once a limit is passed. Validator::compile counts every call and hands the compiled
 * document to a Validator that keeps it together with its root node; property builds another
 * Validator over the same document, rooted at one property's node.
 */
#include "agent_proto/schema/validator.hpp"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "compiled_schema.hpp"
#include "compiler.hpp"
#include "keyword_checks.hpp"
#include "reference_resolver.hpp"

namespace agent_proto::schema {
namespace {

// Counted for tests only; read and written with relaxed order.
std::atomic<std::uint64_t> compiles{0};

// Whether the object `value` holds a pattern that compiling it as a schema compiles.
bool holds_pattern(const Json& value) {
  const auto pattern = value.find("pattern");
  if (pattern != value.end() && pattern->is_string()) return true;
  const auto patterns = value.find("patternProperties");
  return patterns != value.end() && patterns->is_object() && !patterns->empty();
}

}  // namespace

std::size_t compile_cost(const Json& schema, std::size_t limit) {
  // Values seen, plus values waiting to be seen: the walk stops as soon as their sum passes the
  // limit, so it never holds or visits more than about that many.
  const std::size_t past = limit + 1;
  std::size_t counted = 0;
  std::vector<const Json*> pending{&schema};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    counted += 1;
    // Long texts weigh more: a 640-byte string counts 1 + 10 = 11.
    if (value->is_string()) counted += value->get_ref<const std::string&>().size() / 64;
    // An object holding a pattern makes the whole schema cost more than the limit at once, however
    // small the schema is.
    if (value->is_object() && holds_pattern(*value)) return past;
    if (value->is_structured()) {
      for (const Json& member : *value) {
        // Checked before each push so the stack never grows past the limit. With limit 2 and
        // schema {"a":1,"b":2}, the root counts 1 and "a" is pushed; then 1 + 1 >= 2 returns 3.
        if (counted + pending.size() >= limit) return past;
        pending.push_back(&member);
      }
    }
    if (counted + pending.size() > limit) return past;
  }
  return counted;
}

bool is_costly_to_compile(const Json& schema) {
  return compile_cost(schema, kCostlySchemaValues) > kCostlySchemaValues;
}

std::uint64_t compile_count() noexcept { return compiles.load(std::memory_order_relaxed); }

std::expected<Validator, std::string> Validator::compile(const Json& schema, Draft default_draft) {
  // Counted before compiling, so failed compiles are counted too.
  compiles.fetch_add(1, std::memory_order_relaxed);
  auto document = detail::compile_document(schema, default_draft);
  if (!document) return std::unexpected(std::move(document).error());
  // The root is read before the document is moved into the Validator.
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
  // The node is looked up at the location "properties" then name beneath the root; a property
  // present in the schema but absent from nodes_by_location gives no Validator.
  const auto location = detail::pointer_child(detail::pointer_child("", "properties"), name);
  const auto found = document_->nodes_by_location.find(location);
  if (found == document_->nodes_by_location.end()) return std::nullopt;
  return Validator(document_, found->second);
}

Draft Validator::draft() const { return document_->draft; }

const Json& Validator::schema() const { return document_->schema; }

}  // namespace agent_proto::schema
