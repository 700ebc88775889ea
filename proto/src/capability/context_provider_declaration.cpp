/*
 * Registers ContextProviderDeclaration with the generic record codec; name and filter have no
 * default, while priority is defaulted.
 */
#include "agent_proto/capability/context_provider_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ContextProviderDeclaration> {
  static constexpr auto value = encoding::record("ContextProviderDeclaration",
      encoding::field("name", &ContextProviderDeclaration::name),
      encoding::field("priority", &ContextProviderDeclaration::priority).defaulted(),
      encoding::field("filter", &ContextProviderDeclaration::filter));
};

// The explicit instantiation compiles this record's codec here.
template struct encoding::RecordCodec<ContextProviderDeclaration>;

}  // namespace agent_proto
