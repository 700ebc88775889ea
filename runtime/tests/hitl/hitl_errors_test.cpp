/*
 * Checks two kinds of HITL error builders. The first test feeds `storage_err` every storage error
 * code and checks what comes out as a framework error. The second checks that the
 * `approval_denied` and `approval_timed_out` texts embed the target name and reason verbatim. The
 * second also checks the details those texts carry.
 */
#include "agent_runtime/hitl/hitl_errors.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::hitl {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::error::StorageError;
using agent_storage::error::StorageErrorCode;

TEST(HitlErrorsTest, StorageErrorKeepsItsMessageAndNamesItsCode) {
  struct Case {
    StorageErrorCode storage_code;
    std::string_view name;
    FrameworkErrorCode code;
  };
  // NotFound is the only listed code that maps to RegistryNotFound. Each of the other seven
  // becomes InternalError.
  const std::vector<Case> cases = {
      {StorageErrorCode::InvalidUrl, "InvalidUrl", FrameworkErrorCode::InternalError},
      {StorageErrorCode::UnsupportedBackend, "UnsupportedBackend", FrameworkErrorCode::InternalError},
      {StorageErrorCode::ConnectFailed, "ConnectFailed", FrameworkErrorCode::InternalError},
      {StorageErrorCode::MigrationFailed, "MigrationFailed", FrameworkErrorCode::InternalError},
      {StorageErrorCode::QueryFailed, "QueryFailed", FrameworkErrorCode::InternalError},
      {StorageErrorCode::NotFound, "NotFound", FrameworkErrorCode::RegistryNotFound},
      {StorageErrorCode::Conflict, "Conflict", FrameworkErrorCode::InternalError},
      {StorageErrorCode::InvariantViolation, "InvariantViolation", FrameworkErrorCode::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage error's own details and retryable flag are not carried over.
    const auto converted = storage_err(
        StorageError(c.storage_code, "pending approval not found").with_detail("approval_id", "ap-1").with_retryable(true));
    EXPECT_EQ(converted.code, c.code);
    EXPECT_EQ(converted.message, "pending approval not found");
    // The detail "approval_id" set on the input is absent here, because only the code's name is
    // kept.
    EXPECT_EQ(converted.details, (Json{{"storage_code", c.name}}));
    EXPECT_FALSE(converted.retryable);
    EXPECT_EQ(converted.partial_output, std::nullopt);
  }
}

TEST(HitlErrorsTest, DenialTextsInsertNamesAndReasonsAsTheyAre) {
  struct Case {
    std::string_view name;
    agent_proto::FrameworkError error;
    FrameworkErrorCode code;
    std::string_view message;
    Json reason;
  };
  // The target name and reason contain an apostrophe, braces, percent signs and quotes. If any
  // were treated as formatting or escaped, the expected messages would not match.
  const std::vector<Case> cases = {
      {"DeniedWithReason", approval_denied("ap-1", "skill", "it's {x}", "50% 'sure'"), FrameworkErrorCode::ApprovalDenied,
       "human-in-the-loop denied it's {x}: 50% 'sure'", "50% 'sure'"},
      {"DeniedWithoutReason", approval_denied("ap-1", "skill", "it's {x}", std::nullopt),
       FrameworkErrorCode::ApprovalDenied, "human-in-the-loop denied it's {x}: no reason given", nullptr},
      {"TimedOut", approval_timed_out("ap-1", "skill", "it's {x}", "approval_timed_out"),
       FrameworkErrorCode::ApprovalTimedOut, "human-in-the-loop approval timed out for it's {x}", "approval_timed_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.details,
              (Json{{"approval_id", "ap-1"}, {"reason", c.reason}, {"target_kind", "skill"}, {"target_name", "it's {x}"}}));
    EXPECT_FALSE(c.error.retryable);
  }
}

}  // namespace
}  // namespace agent_runtime::hitl
