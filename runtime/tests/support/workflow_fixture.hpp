#pragma once

// Readers of a Response's result or error for the socket tests of workflow runs, with the
// declarations they register.

#include <optional>

#include <gtest/gtest.h>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::test_support {

// The result of a Response that must carry one; null (with a test failure) otherwise.
inline agent_proto::Json result_of(const std::optional<agent_proto::ResponseMsg>& response) {
  EXPECT_TRUE(response.has_value()) << "no response";
  if (!response) return nullptr;
  EXPECT_FALSE(response->error.has_value()) << response->error->text();
  if (response->error || !response->result) return nullptr;
  return *response->result;
}

// The error of a Response that must carry one; an empty error (with a test failure) otherwise.
inline agent_proto::FrameworkError error_of(const std::optional<agent_proto::ResponseMsg>& response) {
  EXPECT_TRUE(response.has_value()) << "no response";
  if (!response) return {};
  EXPECT_TRUE(response->error.has_value()) << (response->result ? agent_proto::json::dump(*response->result) : "");
  return response->error.value_or(agent_proto::FrameworkError{});
}

}  // namespace agent_runtime::test_support
