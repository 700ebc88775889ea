/*
 * Checks that missing_resolver_error returns a non-retryable ProviderError with no partial output,
 * whose message quotes the requested endpoint name and says how to configure a resolver, and whose
 * details carry that same name.
 */
#include "agent_runtime/llm_endpoints/missing_resolver_error.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_runtime::llm_endpoints {
namespace {

using agent_proto::Json;

TEST(MissingResolverErrorTest, NamesTheEndpointAndTheWayToConfigureOne) {
  // Names are inserted as they are, quotes and all.
  for (const std::string_view name : {"prod-claude", "", "it's"}) {
    SCOPED_TRACE(name);
    const agent_proto::FrameworkError error = missing_resolver_error(name);
    EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::ProviderError);
    EXPECT_EQ(error.message, "Call requested named LLM endpoint '" + std::string(name) +
                                 "' but no endpoint resolver is configured on this runtime. Set QUELMO_DATABASE_URL "
                                 "+ QUELMO_MASTER_KEY and register endpoints via `quelmo admin llm add`, or pass the "
                                 "LLM config inline.");
    // ASSERT rather than EXPECT because the next line dereferences details and must not run when
    // it is empty.
    ASSERT_TRUE(error.details.has_value());
    // The details must equal an object whose only key is endpoint_name, holding the name exactly
    // as passed, including the empty one.
    EXPECT_TRUE(agent_proto::json::exact_equal(*error.details, Json{{"endpoint_name", std::string(name)}}));
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

}  // namespace
}  // namespace agent_runtime::llm_endpoints
