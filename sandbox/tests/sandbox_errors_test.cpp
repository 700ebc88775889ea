/*
 * Checks the sandbox error constructors: each builds a FrameworkError with a fixed code, a message
 * sentence and a JSON details object naming the capability, target, lists or backend involved.
 * Expected details are compared as parsed JSON, and each error must be non-retryable with no
 * partial output. A second test checks the name each of six backend kinds gets in both message and
 * details.
 */
#include "agent_sandbox/sandbox_errors.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/json.hpp"

namespace agent_sandbox {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using List = std::vector<std::string>;

TEST(SandboxErrorsTest, EachConstructorFixesCodeMessageAndDetails) {
  struct Case {
    std::string_view name;
    FrameworkError error;
    FrameworkErrorCode code;
    std::string message;
    std::string details;
  };
  const List declared{"python3", "sh"};
  const List none;
  // Empty capability and target still give the full sentence with empty quotes, and empty lists
  // appear in details as [] rather than being left out.
  const std::vector<Case> cases = {
      {"Undeclared", err_undeclared("exec", "/skills/pdf/run.py"), FrameworkErrorCode::SandboxUndeclared,
       "Sandbox: capability 'exec' is not declared on the manifest; attempted target '/skills/pdf/run.py'.",
       R"({"attempted_target":"/skills/pdf/run.py","capability":"exec"})"},
      {"UndeclaredEmptyTexts", err_undeclared("", ""), FrameworkErrorCode::SandboxUndeclared,
       "Sandbox: capability '' is not declared on the manifest; attempted target ''.",
       R"({"attempted_target":"","capability":""})"},
      {"Denied", err_denied("exec", declared, List{"python3"}, "/usr/bin/sh"), FrameworkErrorCode::SandboxDenied,
       "Sandbox: capability 'exec' for '/usr/bin/sh' was rejected by the (declared n granted) intersection.",
       R"({"attempted_target":"/usr/bin/sh","capability":"exec","declared":["python3","sh"],"granted":["python3"]})"},
      {"DeniedEmptyLists", err_denied("exec", none, none, "x"), FrameworkErrorCode::SandboxDenied,
       "Sandbox: capability 'exec' for 'x' was rejected by the (declared n granted) intersection.",
       R"({"attempted_target":"x","capability":"exec","declared":[],"granted":[]})"},
      {"OverrideWidening", err_override_widening("env", List{"A", "B"}, none),
       FrameworkErrorCode::SandboxOverrideWidening,
       "Sandbox: per-run override tried to widen 'env'; only narrowing is allowed.",
       R"({"capability":"env","current_policy":[],"requested":["A","B"]})"},
      {"BackendUnavailable", err_backend_unavailable(backend::BackendKind::docker, "`docker` is not on PATH"),
       FrameworkErrorCode::SandboxBackendUnavailable,
       "Sandbox backend 'docker' is unavailable: `docker` is not on PATH",
       R"({"backend":"docker","reason":"`docker` is not on PATH"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    // Details must be present for every constructor in the table, empty inputs included.
    ASSERT_TRUE(c.error.details.has_value());
    // Comparing parsed values ignores key order and spacing in the expected text.
    EXPECT_EQ(*c.error.details, Json::parse(c.details));
    EXPECT_FALSE(c.error.retryable);
    EXPECT_FALSE(c.error.partial_output.has_value());
  }
}

TEST(SandboxErrorsTest, BackendUnavailableNamesEveryKind) {
  const std::vector<std::pair<backend::BackendKind, std::string>> kinds = {
      {backend::BackendKind::seatbelt, "seatbelt"},   {backend::BackendKind::landlock, "landlock"},
      {backend::BackendKind::bubblewrap, "bubblewrap"}, {backend::BackendKind::appcontainer, "appcontainer"},
      {backend::BackendKind::docker, "docker"},       {backend::BackendKind::unrestricted, "unrestricted"},
  };
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    const FrameworkError error = err_backend_unavailable(kind, "why");
    EXPECT_EQ(error.message, "Sandbox backend '" + name + "' is unavailable: why");
    // Details hold the same name as the message, so both are checked for each kind.
    EXPECT_EQ(error.details->at("backend"), name);
  }
}

}  // namespace
}  // namespace agent_sandbox
