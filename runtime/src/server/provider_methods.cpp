/*
 * Answers the three provider queries from the server's provider registry, returning plain JSON.
 * The listings are sorted here, so the order of an answer does not depend on the registry's own
 * order. get_model reads the `id` text parameter and turns a missing or unknown id into a
 * framework error.
 */
#include "server/provider_methods.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/types/model_def.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

agent_async::Task<MethodResult> provider_list_providers(std::shared_ptr<const RuntimeServer> server,
                                                        const Json& /*params*/, const auth::Principal& /*caller*/,
                                                        const std::string& /*handle*/) {
  std::vector<std::string> names = server->providers()->provider_names();
  // std::string compares bytes, which gives the ascending byte order of the answer.
  std::sort(names.begin(), names.end());
  co_return Json{{"providers", names}};
}

agent_async::Task<MethodResult> provider_list_models(std::shared_ptr<const RuntimeServer> server,
                                                     const Json& /*params*/, const auth::Principal& /*caller*/,
                                                     const std::string& /*handle*/) {
  std::vector<std::reference_wrapper<const agent_proto::ModelDef>> models = server->providers()->models().all();
  // stable_sort keeps the registry's order among models with equal ids; the vector holds
  // references, so the sort moves only references and each model is read once, when encoded.
  std::stable_sort(models.begin(), models.end(),
                   [](const agent_proto::ModelDef& a, const agent_proto::ModelDef& b) { return a.id < b.id; });
  Json listed = Json::array();
  for (const agent_proto::ModelDef& model : models) listed.push_back(agent_proto::encoding::to_json(model));
  co_return Json{{"models", std::move(listed)}};
}

agent_async::Task<MethodResult> provider_get_model(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                   const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  // An `id` that is absent or not text leads to the same malformed-message error.
  const auto id = RequestParams(params).text("id");
  if (!id) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "provider.get_model requires an 'id' string"));
  }
  const agent_proto::ModelDef* model = server->providers()->get_model(*id);
  // A null pointer from the registry means the id is unknown; the id is echoed in the error's
  // details so the caller can match it.
  if (model == nullptr) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ProviderModelNotFound,
                                             "Model '" + std::string(*id) + "' is not registered")
                                  .with_details(Json{{"id", *id}}));
  }
  co_return agent_proto::encoding::to_json(*model);
}

}  // namespace agent_runtime::server::methods
