/*
 * Tests the global dispatch and spans through one Recorder subscriber: event delivery with typed
 * fields, filtering by verbosity and target, trace and parent links, single ending of moved spans,
 * rejected spans passing their parent on, and per-thread scopes. A replaced global operator new
 * counts allocations per thread so a test can show that a rejected span allocates nothing. Since
 * install_global keeps only the first subscriber, every test goes through recorder(), which
 * installs once and clears what earlier tests left.
 */
#include "agent_log/dispatch.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

// Every allocation through `new` in this test program is counted on its thread, so that a test can
// tell that a call allocates nothing.
namespace {
thread_local std::size_t allocations_here = 0;
}  // namespace

// A size of 0 is raised to 1 so malloc does not return null and trigger bad_alloc for a valid
// request.
void* operator new(std::size_t size) {
  ++allocations_here;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Both deletes use free because the replaced new takes its blocks from malloc.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace agent_log {
namespace {

// What the subscriber saw of one event, copied out of the call.
struct SeenEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<OwnedField> fields;
  std::string span;
};

// Passes everything except the target "muted" and the paths below it; records what it gets.
class Recorder final : public Subscriber {
 public:
  // Debug is the most verbose level passed, so trace events stop at dispatch's installed maximum
  // before enabled is asked.
  std::uint8_t max_verbosity() const noexcept override { return verbosity(Level::debug); }
  bool enabled(Level, std::string_view target) const noexcept override {
    // Matching "muted::" rather than the bare prefix keeps "mutedness" passing while rejecting
    // sub-paths of "muted".
    return target != "muted" && !target.starts_with("muted::");
  }
  void on_event(const Event& event) override {
    std::lock_guard lock(mutex_);
    // Everything is copied because the event's views are valid only during this call.
    SeenEvent seen{event.level, std::string(event.target), std::string(event.message), {}, ""};
    for (const auto& field : event.fields) seen.fields.push_back(to_owned(field));
    // Only the innermost span's name is kept; it stays empty when the event had no span.
    if (event.span != nullptr) seen.span = event.span->name;
    events_.push_back(std::move(seen));
  }
  // The lock is needed because spans may end on any thread, concurrently with events.
  void on_span_end(const std::shared_ptr<const SpanData>& span, Timestamp end) override {
    std::lock_guard lock(mutex_);
    ended_.emplace_back(span, end);
  }

  std::vector<SeenEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::pair<std::shared_ptr<const SpanData>, Timestamp>> take_ended() {
    std::lock_guard lock(mutex_);
    return std::exchange(ended_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<SeenEvent> events_;
  std::vector<std::pair<std::shared_ptr<const SpanData>, Timestamp>> ended_;
};

// The process's one subscriber, installed at the first use; each test starts from an empty record.
Recorder& recorder() {
  // The static is built once per process; if some other subscriber were already installed, the
  // EXPECT_TRUE would fail the first test that calls this.
  static const std::shared_ptr<Recorder> installed = [] {
    auto made = std::make_shared<Recorder>();
    EXPECT_TRUE(install_global(made));
    return made;
  }();
  // Clears what earlier tests recorded, including spans they ended when going out of scope.
  installed->take_events();
  installed->take_ended();
  return *installed;
}

TEST(DispatchTest, KeepsTheFirstSubscriber) {
  Recorder& first = recorder();
  // Fails because a subscriber is already installed, and the first one stays.
  EXPECT_FALSE(install_global(std::make_shared<Recorder>()));
  EXPECT_EQ(global_subscriber(), &first);
}

TEST(DispatchTest, HandsEventsWithTypedFieldsInOrder) {
  Recorder& seen = recorder();
  const std::string path = "/tmp/a b";
  // The expected values below show how each argument is stored: an int as std::int64_t, an
  // unsigned as std::uint64_t, and both the std::string and the character literal as owned
  // strings.
  info("agent_runtime::process", "Spawning",
       {{"path", path}, {"attempt", 3}, {"limit", 7U}, {"ratio", 0.5}, {"restart", true}, {"name", "x"}});
  const auto events = seen.take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, "agent_runtime::process");
  EXPECT_EQ(events[0].message, "Spawning");
  const std::vector<std::pair<std::string, OwnedFieldValue>> expected = {
      {"path", std::string("/tmp/a b")}, {"attempt", std::int64_t{3}}, {"limit", std::uint64_t{7}},
      {"ratio", 0.5},                    {"restart", true},             {"name", std::string("x")}};
  ASSERT_EQ(events[0].fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(events[0].fields[i].name, expected[i].first);
    EXPECT_EQ(events[0].fields[i].value, expected[i].second);
  }
}

TEST(DispatchTest, DropsEventsAboveTheMaximumVerbosityAndOfRejectedTargets) {
  Recorder& seen = recorder();
  // Trace exceeds the recorder's debug maximum; the two warnings are rejected by target; only the
  // debug event passes.
  trace("quelmo", "too detailed");
  warn("muted", "rejected target");
  warn("muted::inner", "rejected path below it");
  debug("quelmo", "passes");
  EXPECT_FALSE(enabled(Level::trace, "quelmo"));
  EXPECT_FALSE(enabled(Level::error, "muted::inner"));
  EXPECT_TRUE(enabled(Level::debug, "mutedness"));
  const auto events = seen.take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "passes");
  EXPECT_EQ(events[0].level, Level::debug);
}

TEST(SpanTest, ChildrenShareTheTraceOfTheirRootAndEndOnce) {
  Recorder& seen = recorder();
  // An empty parent makes this a root, which draws a fresh trace id.
  auto root = Span::open(Level::info, "quelmo", "run", {{"dag_id", "d1"}}, SpanContext());
  auto child = Span::open(Level::info, "quelmo", "node", {}, root.context());
  auto other_root = Span::open(Level::info, "quelmo", "other", {}, SpanContext());
  const auto* root_data = root.context().data();
  const auto* child_data = child.context().data();
  ASSERT_NE(root_data, nullptr);
  ASSERT_NE(child_data, nullptr);
  EXPECT_EQ(child_data->trace_id, root_data->trace_id);
  EXPECT_EQ(child_data->parent.get(), root_data);
  EXPECT_NE(child_data->span_id, root_data->span_id);
  // Two roots draw their trace ids independently.
  EXPECT_NE(other_root.context().data()->trace_id, root_data->trace_id);
  // The id generator redraws until some byte is nonzero.
  EXPECT_NE(root_data->trace_id, TraceId{});
  ASSERT_EQ(root_data->fields.size(), 1U);
  EXPECT_EQ(root_data->fields[0].value, OwnedFieldValue(std::string("d1")));

  // After the move, child holds no span, so its end reports nothing and the second end of moved is
  // a no-op: one report in all.
  Span moved = std::move(child);
  child.end();
  moved.end();
  moved.end();
  const auto ended = seen.take_ended();
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0].first->name, "node");
  // The end time is taken after the start, both from the system clock.
  EXPECT_GE(ended[0].second, ended[0].first->start);
}

TEST(SpanTest, ARejectedSpanIsNotMadeAndPassesItsParentOn) {
  Recorder& seen = recorder();
  auto root = Span::open(Level::info, "quelmo", "run", {}, SpanContext());
  {
    // The muted target is rejected, so this span is not made and its context is root's.
    auto muted = Span::open(Level::info, "muted", "hidden", {}, root.context());
    EXPECT_EQ(muted.context().data(), root.context().data());
    // The event logged in the rejected span's context names "run", its parent.
    log_in(muted.context(), Level::info, "quelmo", "inside");
  }
  const auto events = seen.take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].span, "run");
  // Nothing has ended: the muted span was never made and root is still open.
  EXPECT_TRUE(seen.take_ended().empty());
}

TEST(SpanTest, ASpanNobodyTakesCostsNoAllocation) {
  Recorder& seen = recorder();
  auto root = Span::open(Level::info, "quelmo", "request", {}, SpanContext());
  const std::string long_text(200, 'x');
  struct Case {
    std::string_view name;
    Level level;
    std::string_view target;
  };
  const std::vector<Case> cases = {
      {"AboveEveryTargetsLevel", Level::trace, "quelmo"},
      {"RejectedTarget", Level::info, "muted::execution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is per thread, so allocations on other threads cannot disturb the difference.
    const std::size_t before = allocations_here;
    {
      // Texts of 200 characters exceed any small-string buffer, so copying them into a made span
      // would allocate.
      auto span = Span::open(c.level, c.target, "node", {{"node", long_text}, {"worker", long_text}, {"attempt", 1U}},
                             root.context());
      EXPECT_EQ(span.context().data(), root.context().data());
    }
    EXPECT_EQ(allocations_here - before, 0U);
  }
  // The count itself works: a span that is made allocates.
  const std::size_t before = allocations_here;
  { auto made = Span::open(Level::info, "quelmo", "node", {{"node", long_text}}, root.context()); }
  // Proves the counter sees allocations, so the zero counts above mean something.
  EXPECT_GT(allocations_here - before, 0U);
  // Clears the report of the span just ended.
  seen.take_ended();
}

TEST(SpanScopeTest, EventsTakeTheInnermostScopeOfTheirThread) {
  Recorder& seen = recorder();
  // The overload without a parent uses current_span, empty here, so outer is a root.
  auto outer = Span::open(Level::info, "quelmo", "outer");
  {
    const SpanScope outer_scope(outer.context());
    // Opened while outer's scope is on the stack, so outer becomes its parent.
    auto inner = Span::open(Level::info, "quelmo", "inner");
    EXPECT_EQ(inner.context().data()->parent.get(), outer.context().data());
    {
      const SpanScope inner_scope(inner.context());
      info("quelmo", "in inner");
    }
    info("quelmo", "in outer");
  }
  info("quelmo", "outside");
  const auto events = seen.take_events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].span, "inner");
  EXPECT_EQ(events[1].span, "outer");
  EXPECT_EQ(events[2].span, "");
  // The stack is empty again once both scopes are destroyed.
  EXPECT_TRUE(current_span().empty());
}

}  // namespace
}  // namespace agent_log
