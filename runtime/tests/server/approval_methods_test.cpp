// The approval requests as the method table serves them: "approval.get" to any caller,
// "approval.click" only to a caller holding "run", and, with several organisations, an approval
// of another organisation absent to every caller but a "super_admin" one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/method_table.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::run_task;

// Each test calls build once before any request, so the ledger already holds "ap-1" when the
// server starts. The fixture keeps the ledger handle so a test can read the stored decision
// directly instead of going through the method table.
class ApprovalMethodsTest : public testing::Test {
 protected:
  // A server with an SQLite ledger holding the pending approval "ap-1" of "org-1", and the
  // callers "reader" (org-1, read), "runner" (org-1, run), "stranger" (org-2, admin) and
  // "overseer" (org-2, super_admin).
  void build(bool multi_tenant) {
    ledger_ = database_.open_storage();
    ASSERT_NE(ledger_, nullptr);
    agent_storage::pending_approvals::CreatePendingApprovalRequest request;
    request.approval_id = "ap-1";
    request.data.tenant_id = "org-1";
    request.data.extension_id = "runtime";
    request.data.target_kind = "tool";
    request.data.target_name = "deploy";
    request.data.args_hash = "h1";
    request.data.arguments_json = "{}";
    // The expiry lies far beyond the request time, so "ap-1" is still undecided when the tests act
    // on it.
    request.data.requested_at = agent_proto::test_support::at("2026-12-14T09:00:00+00:00");
    request.data.expires_at = agent_proto::test_support::at("2099-01-01T00:00:00+00:00");
    // run_task gives an empty result on timeout; the arrow reaches the storage call's own result,
    // and has_value checks that the create succeeded.
    ASSERT_TRUE(run_task(ledger_->create_pending_approval(std::move(request)))->has_value());

    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    // The flag must be set before the builder takes the config, because the built server gets its
    // own copy.
    config.multi_tenant = multi_tenant;
    auto built = run_task(builder_.build(std::move(config)).with_hitl_storage(ledger_));
    ASSERT_TRUE(built.has_value());
    server_ = std::make_shared<RuntimeServer>(std::move(*built));
    // Each handle maps to a principal of key id, organisation and scope. "stranger" holds admin
    // yet is still kept out of org-1's approval with several organisations, so admin alone does
    // not cross organisations; only "overseer" does.
    server_->install_principal("reader", auth::Principal{"k1", "org-1", Scope::read});
    server_->install_principal("runner", auth::Principal{"k2", "org-1", Scope::run});
    server_->install_principal("stranger", auth::Principal{"k3", "org-2", Scope::admin});
    server_->install_principal("overseer", auth::Principal{"k4", "org-2", Scope::super_admin});
  }

  // The request carries no id. An empty run_task result becomes an InternalError reading "timed
  // out", so a test sees a hung call as an ordinary failure instead of dereferencing an empty
  // result.
  MethodResult call(const std::string& handle, std::string method, Json params) {
    const agent_proto::RequestMsg request{std::move(method), std::move(params), std::nullopt};
    auto result = run_task(handle_request(server_, handle, request));
    if (!result) return std::unexpected(agent_proto::FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*result);
  }

  // A timeout, a storage error and a missing row all give "gone". Tests expecting "pending" or
  // "approve" therefore fail on any of them.
  std::string stored_decision() {
    auto read = run_task(ledger_->get_pending_approval("ap-1"));
    if (!read || !read->has_value() || !read->value()) return "gone";
    return read->value()->data.decision;
  }

  test_support::ServerBuilder builder_;
  test_support::SqliteTestDatabase database_{builder_.blocking()};
  std::shared_ptr<agent_storage::Storage> ledger_;
  std::shared_ptr<RuntimeServer> server_;
};

const Json kGet{{"approval_id", "ap-1"}};
const Json kApprove{{"approval_id", "ap-1"}, {"decision", "approve"}};

// The order matters: the refused click comes first so the ledger can be shown unchanged, and the
// runner then decides. The stranger's later read sees "approve", which shows it reads the same row
// the runner changed.
TEST_F(ApprovalMethodsTest, ReadCallersSeeApprovalsButOnlyRunCallersDecide) {
  build(false);
  const MethodResult seen = call("reader", "approval.get", kGet);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ((*seen)["approval_id"], "ap-1");
  EXPECT_EQ((*seen)["decision"], "pending");

  const MethodResult refused = call("reader", "approval.click", kApprove);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::AuthorizationDenied);
  EXPECT_EQ(refused.error().message,
            "scope 'run' required to call this RPC; the connection's api_key has scope 'read'");
  EXPECT_EQ(stored_decision(), "pending");

  const MethodResult decided = call("runner", "approval.click", kApprove);
  ASSERT_TRUE(decided.has_value()) << decided.error().text();
  EXPECT_EQ((*decided)["decision"], "approve");
  EXPECT_EQ(stored_decision(), "approve");

  // With one organisation, a caller of another organisation is not kept out.
  const MethodResult other = call("stranger", "approval.get", kGet);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)["decision"], "approve");
}

// A hidden approval is reported differently per method: approval.get succeeds with a null answer,
// while approval.click fails as not found and carries the storage code in its details.
TEST_F(ApprovalMethodsTest, WithSeveralOrganisationsAnotherOrganisationsApprovalIsAbsent) {
  build(true);
  const MethodResult hidden = call("stranger", "approval.get", kGet);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().text();
  EXPECT_EQ(*hidden, Json(nullptr));
  const MethodResult not_found = call("stranger", "approval.click", kApprove);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(not_found.error().message, "pending approval not found");
  EXPECT_EQ(not_found.error().details, (Json{{"storage_code", "NotFound"}}));
  // The ledger still reads "pending", so the refused click wrote nothing.
  EXPECT_EQ(stored_decision(), "pending");

  const MethodResult own = call("reader", "approval.get", kGet);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)["tenant_id"], "org-1");
  // "overseer" belongs to org-2 but holds super_admin, and its click on org-1's approval reaches
  // the ledger.
  const MethodResult crossed = call("overseer", "approval.click", kApprove);
  ASSERT_TRUE(crossed.has_value()) << crossed.error().text();
  EXPECT_EQ(stored_decision(), "approve");
}

}  // namespace
}  // namespace agent_runtime::server
