// Which subscribed extensions the runtime's event broadcasts reach in multi-tenant operation: an
// extension's own event, the events of a webhook call and those of a schedule fire go to the
// subscribers of the organisation they belong to and to "super_admin" ones, never to another
// organisation's.

#include "agent_runtime/server/subscriber_reach.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/webhook/dynamic_webhook_entry.hpp"
#include "schedule/schedule_runtime.hpp"
#include "support/http_client.hpp"
#include "support/instants.hpp"
#include "support/issued_keys.hpp"
#include "support/stand_in_extension.hpp"

namespace agent_runtime::server::subscriber_reach_test {
namespace {

using agent_auth::scope::Scope;
using agent_proto::Json;
using test_support::ScheduleRuntime;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::StandInExtension;

// The event every case ends with, from each organisation: once a subscriber holds it, it holds
// whatever the case sent it before.
constexpr std::string_view kMark = "mark";

Json subscribing_to_everything() { return Json{{"events_subscribe", Json::array({"agent.*", "webhook.*", "schedule.*"})}}; }

test_support::ReplyScript answering() {
  return [](const agent_proto::RequestMsg&) { return ScriptedReply::result(Json::object()); };
}

agent_proto::Message agent_event(std::string_view type) {
  agent_proto::EventMsg event;
  event.category = agent_proto::EventCategory::agent;
  event.event_type = std::string(type);
  event.data = Json{{"sent_as", std::string(type)}};
  return agent_proto::Message(std::move(event));
}

// A multi-tenant runtime with organisations A (the default one) and B, a dynamic webhook and a
// schedule of each, a subscriber to every event connected with a key of A, one of B and one of
// "super_admin" (of B), and a client of each organisation that sends events.
class SubscriberReachTest : public test_support::KeyStorageTest {
 protected:
  void SetUp() override {
    KeyStorageTest::SetUp();
    if (HasFatalFailure()) return;
    org_a_ = org_;
    org_b_ = test_support::run_task(storage_->create_org("org-b"))->value().id;
    const std::string key_a = test_support::issue_key(*storage_, Scope::read, org_a_).text;
    const std::string key_b = test_support::issue_key(*storage_, Scope::read, org_b_).text;
    const std::string key_super = test_support::issue_key(*storage_, Scope::super_admin, org_b_).text;
    runtime_.emplace(
        test_support::at("2030-01-02T03:04:05Z"),
        [](config::RuntimeConfig& config) {
          config.multi_tenant = true;
          config.auth.argon2.memory_kib = 8;
          config.auth.argon2.iterations = 1;
        },
        nullptr,
        [this](RuntimeServer server) {
          return std::move(server)
              .with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage_))
              .with_default_org_id(org_a_);
        });
    ASSERT_TRUE(runtime_->start());
    for (const std::string& org : {org_a_, org_b_}) {
      webhook::DynamicWebhookSpec spec;
      spec.target = "absent";
      auto created = runtime_->run(runtime_->server().dynamic_webhook_store()->create(org, "hook", std::move(spec),
                                                                                     std::nullopt));
      ASSERT_TRUE(created && created->has_value());
      runtime_->store_schedule(org, "nightly", test_support::schedule_spec("0 0 * * *", "absent"));
    }
    subscribers_.emplace("a", std::make_unique<ScriptedStandIn>(runtime_->socket_path(), "sub-a",
                                                                subscribing_to_everything(), answering(),
                                                                Json::object(), key_a));
    subscribers_.emplace("b", std::make_unique<ScriptedStandIn>(runtime_->socket_path(), "sub-b",
                                                                subscribing_to_everything(), answering(),
                                                                Json::object(), key_b));
    subscribers_.emplace("super", std::make_unique<ScriptedStandIn>(runtime_->socket_path(), "sub-super",
                                                                    subscribing_to_everything(), answering(),
                                                                    Json::object(), key_super));
    sender_a_.emplace(runtime_->socket_path());
    ASSERT_TRUE(sender_a_->register_client("sender-a", key_a));
    sender_b_.emplace(runtime_->socket_path());
    ASSERT_TRUE(sender_b_->register_client("sender-b", key_b));
  }

  void TearDown() override {
    subscribers_.clear();
    sender_a_.reset();
    sender_b_.reset();
    runtime_.reset();
    KeyStorageTest::TearDown();
  }

  // A call of the webhook "hook" of `org`, unsigned (the runtime has no webhook secret); its status.
  unsigned call_webhook(const std::string& org) {
    test_support::Client client(runtime_->webhook_port());
    client.send("POST /webhooks/" + org + "/hook HTTP/1.1\r\nHost: test\r\nConnection: close\r\n"
                "Content-Length: 2\r\n\r\n{}");
    const test_support::ClientAnswer answer = client.read_answer();
    return answer.head.size() >= 12 ? static_cast<unsigned>(std::stoul(answer.head.substr(9, 3))) : 0;
  }

  std::string org_a_;
  std::string org_b_;
  std::optional<ScheduleRuntime> runtime_;
  std::map<std::string, std::unique_ptr<ScriptedStandIn>> subscribers_;
  std::optional<StandInExtension> sender_a_;
  std::optional<StandInExtension> sender_b_;
};

TEST_F(SubscriberReachTest, EventsReachTheSubscribersOfTheirOrganisationOnly) {
  auto telemetry = runtime_->telemetry().subscribe();
  struct Case {
    std::string name;
    std::function<void()> act;
    // The events the case emits, in order.
    std::vector<std::string> emitted;
    // The subscribers that receive them ("a", "b", "super"); the others receive none.
    std::set<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"AnExtensionsEventOfA", [&] { sender_a_->send(agent_event("of_a")); }, {"of_a"}, {"a", "super"}},
      {"AnExtensionsEventOfB", [&] { sender_b_->send(agent_event("of_b")); }, {"of_b"}, {"b", "super"}},
      {"AWebhookCallOfA", [&] { EXPECT_EQ(call_webhook(org_a_), 202U); },
       {"webhook_received", "webhook_dispatched"}, {"a", "super"}},
      {"AWebhookCallOfB", [&] { EXPECT_EQ(call_webhook(org_b_), 202U); },
       {"webhook_received", "webhook_dispatched"}, {"b", "super"}},
      {"AScheduleFireOfA",
       [&] {
         auto fired = runtime_->run(runtime_->driver().trigger_now(org_a_, "nightly"));
         EXPECT_TRUE(fired && fired->has_value());
       },
       {"schedule_fired", "schedule_dispatched"}, {"a", "super"}},
      {"AScheduleFireOfB",
       [&] {
         auto fired = runtime_->run(runtime_->driver().trigger_now(org_b_, "nightly"));
         EXPECT_TRUE(fired && fired->has_value());
       },
       {"schedule_fired", "schedule_dispatched"}, {"b", "super"}},
  };
  std::size_t marks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::size_t> seen_before;
    for (const auto& [name, subscriber] : subscribers_) seen_before[name] = subscriber->events().size();
    c.act();
    // Each event is recorded on telemetry once its broadcast has been queued to every subscriber.
    for (const std::string& type : c.emitted) runtime_->telemetry_events(telemetry, type, 1);
    // Each organisation's mark queues after the case's events on the subscribers it reaches.
    sender_a_->send(agent_event(kMark));
    sender_b_->send(agent_event(kMark));
    ++marks;
    ASSERT_TRUE(subscribers_.at("a")->wait_for_events(kMark, marks));
    ASSERT_TRUE(subscribers_.at("b")->wait_for_events(kMark, marks));
    ASSERT_TRUE(subscribers_.at("super")->wait_for_events(kMark, 2 * marks));
    for (const auto& [name, subscriber] : subscribers_) {
      SCOPED_TRACE(name);
      std::vector<std::string> received;
      const std::vector<agent_proto::EventMsg> events = subscriber->events();
      for (std::size_t i = seen_before[name]; i < events.size(); ++i) {
        if (events[i].event_type != kMark) received.push_back(events[i].event_type);
      }
      EXPECT_EQ(received, c.reached.contains(name) ? c.emitted : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace agent_runtime::server::subscriber_reach_test
