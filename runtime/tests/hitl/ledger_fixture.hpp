#pragma once

// The fixture of the approvals suites that run over every database backend: a migrated ledger
// of its own, a coordinator with it installed, and direct reads and writes of ledger records
// beside the coordinator. Also the record that cannot be read which the recovery tests plant, and
// the warning it gives.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_storage/pending_approvals.hpp"
#include "support/approval_rows.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::test_support {

// A pending record, 'torn', whose expiry is not a time, and the warning the sweep gives for it.
inline constexpr std::string_view kUnreadableApprovalSql =
    "INSERT INTO pending_approvals (approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, "
    "arguments_json, decision, requested_at, expires_at) VALUES ('torn', 'org-1', 'runtime', 'tool', 'n', 'h', "
    "'{}', 'pending', '2025-03-04T05:30:00+00:00', 'yesterday')";
inline constexpr std::string_view kUnreadableApprovalWarning =
    "HITL recovery sweep skipped an unreadable pending approval approval_id=torn "
    "err=InvariantViolation: timestamp column is not RFC3339";

// The warning lines `log` holds, each from the approvals module.
inline std::vector<std::string> warnings_in(const agent_proto::test_support::LogCapture& log) {
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level != agent_log::Level::warn) continue;
    EXPECT_EQ(line.target, "agent_runtime::hitl") << line.text;
    warnings.push_back(line.text);
  }
  return warnings;
}

class LedgerFixture : public testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    if (auto why = GetParam().unavailable()) GTEST_SKIP() << *why;
    blocking_ = std::make_shared<agent_async::BlockingPool>(2);
    database_ = GetParam().make(blocking_);
    ledger_ = database_->open_storage();
    ASSERT_NE(ledger_, nullptr);
    hitl_ = std::make_shared<hitl::HitlCoordinator>(blocking_);
    ASSERT_TRUE(run_void_task(hitl_->install_storage(ledger_)));
  }

  // The record `id` as the ledger holds it; a missing one fails the test.
  agent_storage::pending_approvals::PendingApprovalRecord stored(const std::string& id) {
    auto read = run_task(ledger_->get_pending_approval(id));
    EXPECT_TRUE(read && read->has_value() && read->value().has_value()) << id;
    return read && read->has_value() && read->value() ? *read->value()
                                                     : agent_storage::pending_approvals::PendingApprovalRecord{};
  }

  // Writes a pending record in `tenant` straight into the ledger, of the call `target_kind`,
  // `target_name` and `args_hash` (the skill "deploy" unless given).
  void plant(std::string id, std::string tenant, std::string_view requested_at, std::string_view expires_at,
             std::string target_kind = "skill", std::string target_name = "deploy", std::string args_hash = "h1") {
    auto created = run_task(ledger_->create_pending_approval(
        pending_approval(std::move(id), std::move(tenant), requested_at, expires_at, std::move(target_kind),
                         std::move(target_name), std::move(args_hash), R"({"secret":"not shown"})")));
    ASSERT_TRUE(created && created->has_value());
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::unique_ptr<TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> ledger_;
  std::shared_ptr<hitl::HitlCoordinator> hitl_;
};

// The backends of the ledger suites, and their names in the test names.
inline auto ledger_backends() { return testing::Values(sqlite_database(), postgres_database()); }
inline std::string backend_name(const testing::TestParamInfo<DatabaseKind>& info) { return info.param.name; }

}  // namespace agent_runtime::test_support
