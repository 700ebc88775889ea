#pragma once

// A runtime for socket tests of model calls: the stand-in model server (on an io_context and a
// thread of its own), a configuration whose provider "local" of kind "openai_compat" points at
// it with the key "local-key" and whose models "model-a" and "model-b" are that provider's
// (model-a priced at 1 US dollar per input token and 2 per output token), skills written to a
// temporary directory, the server built over the provider registry that this configuration gives
// (with in-process providers a test adds) with the default organisation "single-tenant", on a
// Unix socket with a client registered as "client". What the model server received is read on its own thread.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/providers/build_provider_registry.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "agent_storage/storage.hpp"
#include "support/config_reading.hpp"
#include "support/model_server.hpp"
#include "support/server_for_tests.hpp"
#include "support/skill_fixture.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/temp_dir.hpp"

namespace agent_runtime::test_support {

using agent_providers::test_support::ModelServer;
using agent_providers::test_support::RecordedRequest;
using agent_providers::test_support::ScriptedAnswer;

// A whole chat-completions answer with `text` and the usage given.
inline ScriptedAnswer completion_answer(std::string_view text, unsigned prompt_tokens = 10,
                                        unsigned completion_tokens = 5, std::string_view model = "model-a") {
  agent_proto::Json body = agent_proto::Json::object();
  body["model"] = std::string(model);
  agent_proto::Json message = agent_proto::Json::object();
  message["content"] = std::string(text);
  agent_proto::Json choice = agent_proto::Json::object();
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  body["choices"] = agent_proto::Json::array({std::move(choice)});
  agent_proto::Json usage = agent_proto::Json::object();
  usage["prompt_tokens"] = prompt_tokens;
  usage["completion_tokens"] = completion_tokens;
  body["usage"] = std::move(usage);
  return ScriptedAnswer::whole(200, "application/json", agent_proto::json::dump(body));
}

// A chat-completions answer whose one tool call is "submit_dag" with `plan` as its arguments.
inline ScriptedAnswer plan_answer(const agent_proto::Json& plan) {
  agent_proto::Json function = agent_proto::Json::object();
  function["name"] = "submit_dag";
  function["arguments"] = agent_proto::json::dump(plan);
  agent_proto::Json call = agent_proto::Json::object();
  call["id"] = "call_1";
  call["type"] = "function";
  call["function"] = std::move(function);
  agent_proto::Json message = agent_proto::Json::object();
  message["content"] = nullptr;
  message["tool_calls"] = agent_proto::Json::array({std::move(call)});
  agent_proto::Json choice = agent_proto::Json::object();
  choice["message"] = std::move(message);
  choice["finish_reason"] = "tool_calls";
  agent_proto::Json body = agent_proto::Json::object();
  body["model"] = "model-a";
  body["choices"] = agent_proto::Json::array({std::move(choice)});
  return ScriptedAnswer::whole(200, "application/json", agent_proto::json::dump(body));
}

class ModelRuntime {
 public:
  ModelRuntime() : model_server_(std::make_unique<ModelServer>(io_.get_executor())) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ModelRuntime() {
    client_.reset();
    runtime_.reset();
    on_model_thread([this] { model_server_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  ModelRuntime(const ModelRuntime&) = delete;
  ModelRuntime& operator=(const ModelRuntime&) = delete;

  std::string model_server_url() const { return base_url_; }

  // The configuration of the model server's provider and models, then `extra` (TOML), with the
  // sandbox backend every host has.
  config::RuntimeConfig config(std::string_view extra = "") const {
    config::RuntimeConfig read = read_config(
        "[providers.local]\nkind = \"openai_compat\"\napi_key = \"local-key\"\nbase_url = \"" + base_url_ +
        "\"\n[models.model-a]\nprovider = \"local\"\ncost_per_1m_input = 1000000.0\n"
        "cost_per_1m_output = 2000000.0\n[models.model-b]\nprovider = \"local\"\n" +
        std::string(extra));
    read.sandbox.backend = "unrestricted";
    return read;
  }

  // A skill scanned when the runtime starts.
  void add_skill(const SkillFiles& skill) { write_skill(skills_dir_.path(), skill); }

  // An in-process provider registered under `name` (beside those of the configuration), serving
  // the model `model` when given.
  void add_provider(std::string name, std::shared_ptr<agent_providers::Provider> provider,
                    std::optional<agent_proto::ModelDef> model = std::nullopt) {
    extra_providers_.emplace_back(std::move(name), std::move(provider));
    if (model) extra_models_.push_back(std::move(*model));
  }

  // Builds the server over `config` (with `durable_store` as its durable-run store when given)
  // and starts it on a socket with the client registered.
  void start(config::RuntimeConfig config, std::shared_ptr<agent_storage::Storage> durable_store = nullptr) {
    auto providers = providers::build_provider_registry(config);
    for (auto& [name, provider] : extra_providers_) providers.register_provider(name, provider);
    for (const auto& model : extra_models_) ASSERT_TRUE(providers.register_model(model).has_value());
    auto skills = std::make_shared<agent_skills::registry::SkillRegistry>(20);
    ASSERT_TRUE(skills->scan_directory(skills_dir_.path(), agent_skills::registry::SkillSource::user()).has_value());
    server::RuntimeServer server =
        builder_
            .build_over(std::move(config),
                        std::make_shared<const agent_providers::registry::ProviderRegistry>(std::move(providers)),
                        std::move(skills))
            .with_default_org_id("single-tenant");
    if (durable_store) server = std::move(server).with_dag_durability_storage(std::move(durable_store));
    runtime_.emplace(std::move(server));
    client_.emplace(runtime_->socket_path());
    ASSERT_TRUE(client_->register_client("client"));
  }

  // The model server's next answer.
  void enqueue(ScriptedAnswer answer) {
    on_model_thread([this, answer = std::move(answer)]() mutable { model_server_->enqueue(std::move(answer)); });
  }
  // What the model server has received so far.
  std::vector<RecordedRequest> requests() {
    std::vector<RecordedRequest> received;
    on_model_thread([this, &received] { received = model_server_->requests(); });
    return received;
  }

  // The Response to `method` with `params`; an INTERNAL_ERROR "no answer" when the stream ends.
  agent_proto::ResponseMsg call(std::string_view method, const agent_proto::Json& params) {
    auto response = client_->call(method, params);
    if (response) return std::move(*response);
    agent_proto::ResponseMsg none;
    none.error = agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "no answer");
    return none;
  }

  SocketRuntime& runtime() { return *runtime_; }
  const server::RuntimeServer& server() const { return runtime_->server(); }
  StandInExtension& client() { return *client_; }
  const std::filesystem::path& socket_path() const { return runtime_->socket_path(); }

  // Runs `action` on the model server's thread and waits for it.
  template <class Action>
  void on_model_thread(Action action) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      action();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<ModelServer> model_server_;
  std::string base_url_ = model_server_->base_url();
  std::thread thread_;
  agent_sessions::test_support::TempDir skills_dir_;
  std::vector<std::pair<std::string, std::shared_ptr<agent_providers::Provider>>> extra_providers_;
  std::vector<agent_proto::ModelDef> extra_models_;
  ServerBuilder builder_;
  std::optional<SocketRuntime> runtime_;
  std::optional<StandInExtension> client_;
};

}  // namespace agent_runtime::test_support
