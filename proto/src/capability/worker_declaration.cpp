/*
 * Describes WorkerDeclaration to the record codec by pairing each of its seventeen members with a
 * JSON key of the same name, then instantiates the codec in this file. Only tools_required and
 * skills_required are marked omit_if_empty as well as defaulted. name, description, both schemas,
 * model_preference and conditions carry no mark, and every other field is marked defaulted.
 */
#include "agent_proto/capability/worker_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<WorkerDeclaration> {
  using W = WorkerDeclaration;
  static constexpr auto value = encoding::record("WorkerDeclaration",
      encoding::field("name", &W::name),
      encoding::field("description", &W::description),
      encoding::field("input_schema", &W::input_schema),
      encoding::field("output_schema", &W::output_schema),
      encoding::field("bindings", &W::bindings).defaulted(),
      encoding::field("tools_required", &W::tools_required).defaulted().omit_if_empty(),
      encoding::field("skills_required", &W::skills_required).defaulted().omit_if_empty(),
      encoding::field("model_preference", &W::model_preference),
      encoding::field("concurrency", &W::concurrency).defaulted(),
      encoding::field("conditions", &W::conditions),
      encoding::field("latency_class", &W::latency_class).defaulted(),
      encoding::field("cost_class", &W::cost_class).defaulted(),
      encoding::field("streaming", &W::streaming).defaulted(),
      encoding::field("steerable", &W::steerable).defaulted(),
      encoding::field("validation_policies", &W::validation_policies).defaulted(),
      encoding::field("sandbox", &W::sandbox).defaulted(),
      encoding::field("idempotency", &W::idempotency).defaulted());
};

// Placed after the Fields specialisation so that the instantiated codec sees this field list.
template struct encoding::RecordCodec<WorkerDeclaration>;

}  // namespace agent_proto
