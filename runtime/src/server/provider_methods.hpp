#pragma once

// The request handlers that show the language-model providers and models the runtime knows:
// "provider.list_providers", "provider.list_models" and "provider.get_model". They read the
// provider registry, which does not change once the server is built.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// {"providers": the provider names, ascending by bytes}. Never fails.
[[nodiscard]] agent_async::Task<MethodResult> provider_list_providers(std::shared_ptr<const RuntimeServer> server,
                                                                      const agent_proto::Json& params,
                                                                      const auth::Principal& caller,
                                                                      const std::string& handle);

// {"models": every model's definition in its JSON form, ascending by id}. Never fails.
[[nodiscard]] agent_async::Task<MethodResult> provider_list_models(std::shared_ptr<const RuntimeServer> server,
                                                                   const agent_proto::Json& params,
                                                                   const auth::Principal& caller,
                                                                   const std::string& handle);

// The definition of the model named by the text parameter `id`, in its JSON form. Errors: no
// text `id`: PROTO_MALFORMED_MESSAGE "provider.get_model requires an 'id' string"; no such
// model: PROVIDER_MODEL_NOT_FOUND "Model '{id}' is not registered" {"id"}.
[[nodiscard]] agent_async::Task<MethodResult> provider_get_model(std::shared_ptr<const RuntimeServer> server,
                                                                 const agent_proto::Json& params,
                                                                 const auth::Principal& caller,
                                                                 const std::string& handle);

}  // namespace agent_runtime::server::methods
