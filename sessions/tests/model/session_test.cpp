/*
 * Unit tests for the session model's tree operations (branch_from, checkpoint_create,
 * checkpoint_restore) and for the kind and text of SessionModelError. Small factory functions
 * build fixed sessions: a three-node tree, the same tree without an active branch or with one that
 * names no node, and an empty session. Table-driven tests copy one of these, run an operation and
 * compare whole sessions. A success must match a hand-edited copy, with only updated_at allowed to
 * differ, and is checked through expect_changed. A failure must leave the session equal to its
 * untouched copy.
 */
#include "agent_sessions/model/session.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sessions/model/session_model_error.hpp"
#include "support/sessions.hpp"

namespace agent_sessions::model {
namespace {

using test_support::at;
using test_support::text_node;

// Both stamps are fixed in the past, so a freshly taken now() is later than kUpdated and
// expect_changed can require updated_at to move forward.
const Timestamp kCreated = at("2024-05-06T07:08:09Z");
const Timestamp kUpdated = at("2024-05-06T07:08:10.5Z");

// Nodes a (root), b and c (children of a); b labelled "old"; active branch b; checkpoint "cp" at
// a and "gone" at a node that is not in the tree.
Session tree() {
  Session s;
  s.id = "s1";
  s.created_at = kCreated;
  s.updated_at = kUpdated;
  s.nodes.emplace("a", text_node("a", std::nullopt, agent_proto::Role::user, "hi", kCreated));
  s.nodes.emplace("b", text_node("b", "a", agent_proto::Role::assistant, "one", kCreated));
  s.nodes.emplace("c", text_node("c", "a", agent_proto::Role::assistant, "two", kCreated));
  s.nodes.at("b").metadata.branch_label = "old";
  s.root_id = "a";
  s.active_branch = "b";
  s.checkpoints.emplace("cp", "a");
  // 'gone' points at 'z', which is not a key of nodes, so restoring it reaches the node-not-found
  // error rather than the checkpoint-not-found one.
  s.checkpoints.emplace("gone", "z");
  return s;
}

// The same tree with no active branch, so checkpoint_create without an explicit node has nothing
// to fall back on.
Session without_active_branch() {
  Session s = tree();
  s.active_branch.reset();
  return s;
}

// The active branch names 'ghost', which is not a key of nodes, so defaulting to it must fail with
// ghost's name.
Session active_branch_missing() {
  Session s = tree();
  s.active_branch = "ghost";
  return s;
}

// Only id and the two timestamps are set; no nodes or checkpoints are added.
Session empty() {
  Session s;
  s.id = "s0";
  s.created_at = kCreated;
  s.updated_at = kUpdated;
  return s;
}

// branch_from with a result like the other operations': the node it made active.
std::expected<std::string, SessionModelError> branch(Session& s, const std::string& node,
                                                     std::optional<std::string> label) {
  auto branched = s.branch_from(node, std::move(label));
  // On failure the model's own error is passed through, so its message can be compared like those
  // of checkpoint_create and checkpoint_restore.
  if (!branched) return std::unexpected(branched.error());
  return node;
}

// The session after a successful operation: `updated_at` moved forward to now, `created_at`
// kept; every other field is compared with `expected`.
void expect_changed(const Session& before, Session after, Session expected, Timestamp call_started) {
  EXPECT_EQ(after.created_at, before.created_at);
  // now() taken before the call is a lower bound, so a stamp reused from before the operation
  // fails this check.
  EXPECT_GE(after.updated_at, call_started);
  EXPECT_GT(after.updated_at, before.updated_at);
  // updated_at is copied over from expected before the whole-value comparison. That way only the
  // field meant to change escapes it, and a stray change to any other field still fails.
  after.updated_at = expected.updated_at;
  EXPECT_EQ(after, expected);
}

// Each subject is quoted verbatim inside single quotes with no escaping: an empty id gives '' and
// the apostrophe in it's stays as is.
TEST(SessionTest, ErrorsCarryTheirSubjectInTheirText) {
  struct Case {
    SessionModelError error;
    SessionModelError::Kind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {SessionModelError::node_not_found("n 1"), SessionModelError::Kind::NodeNotFound,
       "node 'n 1' not found in session"},
      {SessionModelError::node_not_found(""), SessionModelError::Kind::NodeNotFound, "node '' not found in session"},
      {SessionModelError::checkpoint_not_found("it's"), SessionModelError::Kind::CheckpointNotFound,
       "checkpoint 'it's' not found"},
      {SessionModelError::no_active_branch(), SessionModelError::Kind::NoActiveBranch, "session has no active branch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Every failing call must return the listed message and leave the session equal to before,
// updated_at included, so a failure may write no field at all.
TEST(SessionTest, FailedOperationsChangeNothing) {
  struct Case {
    std::string_view name;
    Session (*make)();
    std::function<std::expected<std::string, SessionModelError>(Session&)> call;
    std::string_view error;
  };
  // Near-miss keys ('B' for 'b', 'CP' for 'cp') show that lookups are exact. CreateAtMissingNode
  // reuses the existing name 'cp', so a failed create must also leave cp pointing at 'a'.
  // CreateAtActiveBranchThatIsGone reports 'ghost', the node it fell back to.
  const std::vector<Case> cases = {
      {"BranchOnEmptySession", empty, [](Session& s) { return branch(s, "x", "label"); },
       "node 'x' not found in session"},
      {"BranchWithLabelOnMissingNode", tree, [](Session& s) { return branch(s, "B", "new"); },
       "node 'B' not found in session"},
      {"CreateWithoutNodeOrActiveBranch", without_active_branch,
       [](Session& s) { return s.checkpoint_create("k", std::nullopt); }, "session has no active branch"},
      {"CreateWithoutActiveBranchOnEmptySession", empty,
       [](Session& s) { return s.checkpoint_create("k", std::nullopt); }, "session has no active branch"},
      {"CreateAtActiveBranchThatIsGone", active_branch_missing,
       [](Session& s) { return s.checkpoint_create("k", std::nullopt); }, "node 'ghost' not found in session"},
      {"CreateAtMissingNode", tree, [](Session& s) { return s.checkpoint_create("cp", "q"); },
       "node 'q' not found in session"},
      {"CreateOnEmptySession", empty, [](Session& s) { return s.checkpoint_create("k", "a"); },
       "node 'a' not found in session"},
      {"RestoreUnknownCheckpoint", tree, [](Session& s) { return s.checkpoint_restore("CP"); },
       "checkpoint 'CP' not found"},
      {"RestoreCheckpointWhoseNodeIsGone", tree, [](Session& s) { return s.checkpoint_restore("gone"); },
       "node 'z' not found in session"},
      {"RestoreOnEmptySession", empty, [](Session& s) { return s.checkpoint_restore(""); },
       "checkpoint '' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before stays const as the reference value; the operation runs on a copy.
    const Session before = c.make();
    Session session = before;
    auto result = c.call(session);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(session, before);
  }
}

// Branching makes the node active. A given label, even an empty one, replaces the node's
// branch_label, while nullopt keeps whatever was there, including no label.
TEST(SessionTest, BranchFromMovesTheActiveBranchAndSetsOrKeepsTheLabel) {
  struct Case {
    std::string_view name;
    std::string node;
    std::optional<std::string> label;
    std::optional<std::string> label_after;
  };
  const std::vector<Case> cases = {
      {"LabelReplacesOldLabel", "b", "new", "new"},
      {"NoLabelKeepsOldLabel", "b", std::nullopt, "old"},
      {"LabelOnUnlabelledNode", "c", "side", "side"},
      {"NoLabelLeavesNoLabel", "c", std::nullopt, std::nullopt},
      {"EmptyLabelIsALabel", "a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session before = tree();
    Session session = before;
    const Timestamp started = agent_proto::time::now();
    ASSERT_TRUE(session.branch_from(c.node, c.label).has_value());
    Session expected = before;
    expected.active_branch = c.node;
    // Only the target node's label is edited in expected, so a change to any other node's label
    // fails the comparison.
    expected.nodes.at(c.node).metadata.branch_label = c.label_after;
    expect_changed(before, session, expected, started);
  }
}

// The target is the explicit node when one is given, otherwise active_branch. The name is then
// mapped to that target and the target is returned. For example, DefaultsToActiveBranch passes no
// node with active branch 'b', so 'k' maps to 'b'. The last case shows that an explicit node works
// even when the active branch is dangling.
TEST(SessionTest, CheckpointCreateStoresTheTargetAndReturnsIt) {
  struct Case {
    std::string_view name;
    Session (*make)();
    std::string checkpoint;
    std::optional<std::string> node;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"DefaultsToActiveBranch", tree, "k", std::nullopt, "b"},
      {"ExplicitNode", tree, "k", "c", "c"},
      {"ExplicitNodeWithoutActiveBranch", without_active_branch, "k", "c", "c"},
      {"ReplacesCheckpointOfSameName", tree, "cp", "c", "c"},
      {"EmptyNameIsAName", tree, "", "a", "a"},
      {"ExplicitNodeEvenWhenActiveBranchIsGone", active_branch_missing, "k", "b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session before = c.make();
    Session session = before;
    const Timestamp started = agent_proto::time::now();
    auto target = session.checkpoint_create(c.checkpoint, c.node);
    ASSERT_TRUE(target.has_value()) << target.error().message();
    EXPECT_EQ(*target, c.target);
    Session expected = before;
    // insert_or_assign models replacement: for 'cp' the existing mapping to 'a' becomes 'c'
    // instead of being duplicated.
    expected.checkpoints.insert_or_assign(c.checkpoint, c.target);
    expect_changed(before, session, expected, started);
  }
}

// A repeated name replaces the entry rather than adding one: the map size after the first create
// is unchanged after the second.
TEST(SessionTest, CheckpointCreatedTwiceUnderOneNameStandsAtTheSecondNode) {
  Session session = tree();
  ASSERT_TRUE(session.checkpoint_create("k", "a").has_value());
  const std::size_t count = session.checkpoints.size();
  ASSERT_TRUE(session.checkpoint_create("k", "c").has_value());
  EXPECT_EQ(session.checkpoints.size(), count);
  EXPECT_EQ(session.checkpoints.at("k"), "c");
}

// Restoring 'cp' only makes its node 'a' active and returns 'a'. All three nodes and the
// checkpoint itself remain.
TEST(SessionTest, CheckpointRestoreMovesTheActiveBranchAndKeepsEveryNode) {
  const Session before = tree();
  Session session = before;
  const Timestamp started = agent_proto::time::now();
  auto target = session.checkpoint_restore("cp");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, "a");
  Session expected = before;
  expected.active_branch = "a";
  expect_changed(before, session, expected, started);
  EXPECT_EQ(session.nodes.size(), 3u);
  EXPECT_EQ(session.checkpoints.at("cp"), "a");
}

// Lookups go by the key in nodes, not by the id stored in the node: 'inner-id' is not found, while
// 'key' is found and becomes the active branch.
TEST(SessionTest, NodeKeyIsWhatOperationsFindNotTheNodesOwnId) {
  Session session = tree();
  session.nodes.emplace("key", text_node("inner-id", std::nullopt, agent_proto::Role::system, "s", kCreated));
  auto by_inner = session.branch_from("inner-id", std::nullopt);
  ASSERT_FALSE(by_inner.has_value());
  EXPECT_EQ(by_inner.error().message(), "node 'inner-id' not found in session");
  ASSERT_TRUE(session.branch_from("key", std::nullopt).has_value());
  EXPECT_EQ(session.active_branch, "key");
}

}  // namespace
}  // namespace agent_sessions::model
