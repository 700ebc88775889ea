/*
 * Registers InterceptorDeclaration with the generic record codec; hook and filter have no default,
 * while priority and mode are defaulted.
 */
#include "agent_proto/capability/interceptor_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<InterceptorDeclaration> {
  static constexpr auto value = encoding::record("InterceptorDeclaration",
      encoding::field("hook", &InterceptorDeclaration::hook),
      encoding::field("priority", &InterceptorDeclaration::priority).defaulted(),
      encoding::field("mode", &InterceptorDeclaration::mode).defaulted(),
      encoding::field("filter", &InterceptorDeclaration::filter));
};

// The explicit instantiation compiles this record's codec here, from the field list above.
template struct encoding::RecordCodec<InterceptorDeclaration>;

}  // namespace agent_proto
