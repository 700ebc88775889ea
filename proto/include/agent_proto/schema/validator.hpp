#pragma once

// The JSON Schema validator of the system: compiles a schema given as a JSON value and lists
// every violation of an instance with its location (a JSON Pointer), the rule it breaks and a
// message. Drafts 2020-12 (the default), 2019-09 and draft-07 are understood, chosen by the
// root's "$schema". References resolve only inside the schema document itself ("#" pointers,
// "$defs"/"definitions", "$id", "$anchor", "$dynamicAnchor"); nothing is ever fetched or
// opened. "format" and the content keywords are annotations and never fail a value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/validation_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto::schema {

namespace detail {
struct Document;
struct Node;
}  // namespace detail

enum class Draft : std::uint8_t { draft7, draft2019_09, draft2020_12 };

// The longest chain of nested schema evaluations; a value nested deeper than this in a
// recursive schema gets one violation at the place where the limit is reached.
inline constexpr std::size_t kMaxEvaluationDepth = 1024;

// The most subschema evaluations one validation may make: a fixed allowance plus a share for
// every value the instance holds. Subschemas that reach one definition through several
// references (each level of "allOf" naming the next definition twice) need twice as many
// evaluations per level; past the budget the value gets one violation instead of an evaluation
// that would take exponential time.
inline constexpr std::size_t kEvaluationAllowance = std::size_t{1} << 20;
inline constexpr std::size_t kEvaluationsPerValue = 64;

// A compiled schema. Copies share one immutable compiled document: a Validator is cheap to copy
// and any number of threads may use one at the same time.
class Validator {
 public:
  // Compiles `schema` (copied; the argument is not kept). The draft is the one that the root's
  // "$schema" names, or `default_draft` when the root names none.
  // Errors (a description of the first problem found, e.g. "\"minLength\" must be a
  // non-negative integer at '#/properties/a'"): a subschema that is neither an object nor a
  // boolean; a keyword of the wrong shape; a pattern that RE2 refuses or that exceeds its
  // memory budget of 1 MiB ("invalid pattern \"...\" at '#': pattern too large - compile
  // failed"); a pattern whose cost, added to that of the schema's other distinct patterns,
  // exceeds the schema's budget ("invalid pattern \"...\" at '#': the schema's patterns exceed
  // their budget of 65536 program instructions"); a "$schema" naming another dialect; a
  // reference that does not resolve inside the document, in particular one naming another
  // document ("... names a document outside this schema"); a cycle of references that never
  // reaches a deeper part of the value; two resources with one "$id"; nesting deeper than 128
  // subschemas.
  [[nodiscard]] static std::expected<Validator, std::string> compile(const Json& schema,
                                                                     Draft default_draft = Draft::draft2020_12);

  // Every violation of `instance`, in the validator's order (the keywords of a subschema in a
  // fixed order, subschemas depth first); empty when the instance is valid.
  [[nodiscard]] std::vector<ValidationError> validate(const Json& instance) const;

  // Whether `instance` is valid; stops at the first violation.
  [[nodiscard]] bool is_valid(const Json& instance) const;

  // The root's "properties" entry `name` as a validator of its own that shares this document,
  // so that its references, base URI and draft are those of the whole schema. None when the
  // root has no object "properties" holding `name`.
  [[nodiscard]] std::optional<Validator> property(std::string_view name) const;

  // The draft the schema was compiled under.
  [[nodiscard]] Draft draft() const;

  // The whole schema document this validator was compiled from (its own copy, which lives as
  // long as any validator of the document): also for a validator of one property.
  [[nodiscard]] const Json& schema() const;

 private:
  Validator(std::shared_ptr<const detail::Document> document, const detail::Node* root)
      : document_(std::move(document)), root_(root) {}

  std::shared_ptr<const detail::Document> document_;
  const detail::Node* root_ = nullptr;
};

// A schema's compile outcome: its validator, or the description of why it does not compile (as
// Validator::compile gives it). Kept where a schema is used many times, so that it is compiled once
// and a schema that does not compile reports the same error at each use.
using CompiledSchema = std::expected<Validator, std::string>;

// The compile cost past which a schema (or the schemas compiled together) counts as costly to
// compile, in JSON values held (every value counts one, a string one more for every 64 bytes of
// its text). A schema of this size without patterns compiles in about a tenth of a millisecond
// here.
inline constexpr std::size_t kCostlySchemaValues = 4096;

// The compile cost of `schema`, counted only until it passes `limit` (less than SIZE_MAX): the
// JSON values it holds, as kCostlySchemaValues counts them; a schema that holds a pattern (a
// "pattern" text or a "patternProperties" member) costs more than any limit, since the time a
// pattern takes to compile does not follow its length (one of ten characters may take a tenth of
// a second). Returns `limit + 1` once the cost passes `limit`, else the cost. Looks at no more
// than about `limit` values, however large the schema. Pure; any thread.
[[nodiscard]] std::size_t compile_cost(const Json& schema, std::size_t limit);

// Whether the compile cost of `schema` passes kCostlySchemaValues: a caller on an I/O thread
// compiles such a schema on a pool. Pure; any thread.
[[nodiscard]] bool is_costly_to_compile(const Json& schema);

// The number of schemas compiled by this process so far (calls of Validator::compile), for the
// tests and benchmarks that check how often a schema is compiled. Thread-safe.
[[nodiscard]] std::uint64_t compile_count() noexcept;

}  // namespace agent_proto::schema
