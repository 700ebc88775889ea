#pragma once

// The provider registry the runtime starts with, built from its configuration: the model table
// (built-in models with the configured overrides and additions) and one adapter per configured
// provider whose key can be found and whose kind is known. The start command builds it once,
// before the server exists, and shares it read-only. Building never fails: a provider that
// cannot be built is left out with a warning; nothing is checked across models and providers.

#include <memory>

#include "agent_providers/http/client_context.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::providers {

// The registry of `config` (read only, not kept):
// - models: the built-in table; then each `models` entry, started from the known model of that
//   id or else from a new one (id and name the id, provider the override's or "", api
//   "openai-completions", zero limits and prices, no capabilities, no base URL), with every field
//   the override gives replacing the started one (id and name never change);
// - providers: for each `providers` entry, the kind (the entry's `kind`, else the provider's
//   name) and the key (`api_key` when present and not empty, else the value of the environment
//   variable `api_key_env` names, read now from the process environment; a variable that is not
//   set or not valid UTF-8 gives no key; keys are used as they are, untrimmed). Kind "anthropic"
//   (compared byte for byte) gets the Anthropic adapter with the `[anthropic]` settings and the
//   entry's `base_url`; every other kind goes through `agent_providers::build_provider`. The
//   adapter is registered under the provider's name.
// Log lines (no key is ever logged): a warning "Skipping provider, no API key resolved. ..." with
// `provider` and `kind` for a provider without a key; a warning "Failed to build provider" with
// `provider`, `kind` and `error` for a kind `build_provider` refuses; "Registered provider" with
// `provider` and `kind` at information level for each registered one; and a warning "Failed to
// register model" with `model` and `error` for a model the table refuses (a price that is not
// finite or is negative, which a configuration read from text never holds).
// Every adapter's HTTP client is made over `http` (null: each over a context of its own, without
// pools), which the registry keeps as its `http_context` for the adapters built later.
// Runs on the start command's task before any other task uses the result; reads the process
// environment, so it must not run while another thread changes it.
[[nodiscard]] agent_providers::registry::ProviderRegistry build_provider_registry(
    const config::RuntimeConfig& config, std::shared_ptr<const agent_providers::http::ClientContext> http = nullptr);

}  // namespace agent_runtime::providers
