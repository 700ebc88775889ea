// The rows of the runtime's method table: every request method that has a handler. A method
// of the scope data without a row here is answered as unknown.

#include <array>

#include "agent_runtime/server/method_table.hpp"
#include "server/provider_methods.hpp"
#include "server/registry_methods.hpp"
#include "server/status_methods.hpp"

namespace agent_runtime::server {

namespace {

constexpr std::array kBuiltinRows{
    MethodRow{"budget.query", methods::budget_query},
    MethodRow{"runtime.status", methods::runtime_status},
    MethodRow{"registry.query", methods::registry_query},
    MethodRow{"registry.describe_tool", methods::registry_describe_tool},
    MethodRow{"registry.describe_worker", methods::registry_describe_worker},
    MethodRow{"registry.check_team_health", methods::registry_check_team_health},
    MethodRow{"provider.list_providers", methods::provider_list_providers},
    MethodRow{"provider.list_models", methods::provider_list_models},
    MethodRow{"provider.get_model", methods::provider_get_model},
};

}  // namespace

const MethodTable& builtin_method_table() {
  static const MethodTable table(kBuiltinRows);
  return table;
}

}  // namespace agent_runtime::server
