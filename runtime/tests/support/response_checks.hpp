#pragma once

// Checks of what a request answered: a JSON value compared exactly (the same members with the
// same JSON types: 1 is not 1.0), and a refusal compared with the error a case expects (code,
// exact text, not retryable, and exactly the expected details or none).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::test_support {

// `actual` equals `expected` exactly.
inline void expect_exact(const agent_proto::Json& actual, const agent_proto::Json& expected) {
  EXPECT_TRUE(agent_proto::json::exact_equal(actual, expected)) << actual.dump() << "\nexpected " << expected.dump();
}

// The error a case expects a request to answer.
struct ExpectedError {
  agent_proto::FrameworkErrorCode code;
  std::string message;
  agent_proto::Json details;  // null: none
};

inline void expect_error(const std::optional<agent_proto::ResponseMsg>& response, const ExpectedError& expected) {
  const agent_proto::FrameworkError error = error_of(response);
  EXPECT_EQ(error.code, expected.code);
  EXPECT_EQ(error.message, expected.message);
  EXPECT_FALSE(error.retryable);
  if (expected.details.is_null()) {
    EXPECT_FALSE(error.details.has_value()) << error.details->dump();
  } else {
    ASSERT_TRUE(error.details.has_value());
    expect_exact(*error.details, expected.details);
  }
}

}  // namespace agent_runtime::test_support
