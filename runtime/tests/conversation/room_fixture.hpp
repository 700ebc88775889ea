#pragma once

// What the conversation tests share: a manager on a manual clock with its own metrics and
// telemetry, rooms held in it straight from a configuration (as creation would install them),
// a store wrapper that counts, fails or slows chosen conversation writes, and readers of the
// metrics and events the manager records.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/conversation/shape_defaults.hpp"
#include "agent_proto/conversation/speech_request.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

inline const agent_async::WallTime kRoomClockStart =
    agent_async::WallTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 1).time_since_epoch()) +
    std::chrono::milliseconds(250);

// A freeform room `name` of tenant "acme" with participants a and b, observer o, every turn type
// allowed, no closing criteria, kept in memory.
inline agent_proto::ConversationConfig room_config(std::string name) {
  agent_proto::ConversationConfig config;
  config.name = std::move(name);
  config.tenant_id = "acme";
  config.participants = {"a", "b"};
  config.observers = {"o"};
  config.shape = agent_proto::ConversationShape::freeform;
  config.policy = agent_proto::ConversationPolicy::FreeForAll{};
  config.allowed_turn_types = agent_proto::conversation::shape_defaults(agent_proto::ConversationShape::custom, 2)
                                  .allowed_turn_types;
  config.created_at = "2026-03-01T00:00:00.250+00:00";
  return config;
}

// A speech act of `sender` in the room (tenant "acme").
inline agent_proto::conversation::SpeechRequest speech(std::string name, std::string sender, std::string text = "") {
  agent_proto::conversation::SpeechRequest request;
  request.tenant_id = "acme";
  request.name = std::move(name);
  request.sender = std::move(sender);
  request.text = std::move(text);
  return request;
}

// A store that forwards to a real one, counting the conversation writes, and on request failing
// turn rows or running a hook before each turn row is written.
class ConversationStoreProbe final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  std::atomic<int> conversation_writes{0};  // rooms, turn and lifecycle rows, meters, closings
  std::atomic<int> terminations{0};
  std::atomic<bool> fail_turn_rows{false};
  std::atomic<bool> fail_conversation_rows{false};
  std::atomic<bool> fail_conversation_reads{false};  // get_conversation fails
  std::atomic<bool> fail_turn_reads{false};          // list_conversation_turns fails
  std::atomic<int> turn_lists{0};                    // list_conversation_turns calls answered
  // Set before use; awaited on the writing task before a turn row is written.
  std::function<agent_async::Task<void>()> before_turn_row;
  // Set before use; awaited on the creating task before a conversation row is written.
  std::function<agent_async::Task<void>()> before_conversation_row;

  agent_storage::StorageResult<agent_storage::conversations::ConversationRecord> create_conversation(
      agent_storage::conversations::CreateConversationRequest request) override {
    ++conversation_writes;
    if (before_conversation_row) co_await before_conversation_row();
    if (fail_conversation_rows) {
      co_return std::unexpected(agent_storage::StorageError(agent_storage::StorageErrorCode::Conflict,
                                                            "conversation already exists"));
    }
    co_return co_await inner_->create_conversation(std::move(request));
  }
  agent_storage::StorageResult<std::optional<agent_storage::conversations::ConversationRecord>> get_conversation(
      std::string tenant_id, std::string name) override {
    if (fail_conversation_reads) co_return std::unexpected(read_failure());
    co_return co_await inner_->get_conversation(std::move(tenant_id), std::move(name));
  }
  agent_storage::StorageResult<std::vector<agent_storage::conversations::ConversationTurnRecord>>
  list_conversation_turns(std::string tenant_id, std::string name, std::optional<std::int64_t> after) override {
    if (fail_turn_reads) co_return std::unexpected(read_failure());
    auto rows = co_await inner_->list_conversation_turns(std::move(tenant_id), std::move(name), after);
    ++turn_lists;
    co_return rows;
  }
  agent_storage::StorageResult<void> update_conversation_meters(
      agent_storage::conversations::UpdateConversationMetersRequest request) override {
    ++conversation_writes;
    co_return co_await inner_->update_conversation_meters(std::move(request));
  }
  agent_storage::StorageResult<void> terminate_conversation(
      agent_storage::conversations::TerminateConversationRequest request) override {
    ++conversation_writes;
    ++terminations;
    co_return co_await inner_->terminate_conversation(std::move(request));
  }
  agent_storage::StorageResult<agent_storage::conversations::ConversationTurnRecord> create_conversation_turn(
      agent_storage::conversations::CreateConversationTurnRequest request) override {
    ++conversation_writes;
    if (request.event_kind == "turn") {
      if (before_turn_row) co_await before_turn_row();
      if (fail_turn_rows) co_return std::unexpected(turn_row_failure());
    }
    co_return co_await inner_->create_conversation_turn(std::move(request));
  }

  static agent_storage::StorageError read_failure() {
    return agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "sqlite query failed");
  }

  // The error of a failed turn row.
  static agent_storage::StorageError turn_row_failure() {
    agent_storage::error::ErrorSource source;
    source.kind = "sqlite";
    source.message = "disk I/O error";
    return agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed, "sqlite query failed")
        .with_detail("table", "conversation_turns")
        .with_source(std::move(source));
  }
};

// A manager over a manual clock, with rooms held straight from their configuration.
class RoomFixture : public testing::Test {
 public:
  static observability::TelemetryBus new_bus_for_tests() { return new_bus(); }

 protected:
  static observability::TelemetryBus new_bus() {
    auto bus = observability::TelemetryBus::new_with_capacities(4096, 4096);
    if (!bus) ADD_FAILURE() << bus.error().text();
    return std::move(*bus);
  }

  // Holds a new room of `config` as creation installs it (the active-rooms gauge raised) and
  // returns its handle.
  conversation::RoomHandle hold(agent_proto::ConversationConfig config) {
    conversation::Room room;
    room.config = std::move(config);
    room.last_activity = clock_->monotonic_now();
    room.created_at = clock_->wall_now();
    const conversation::RoomKey key = conversation::ConversationManager::key(room.config.tenant_id, room.config.name);
    auto handle = std::make_shared<conversation::GuardedRoom>(std::move(room));
    EXPECT_TRUE(manager_.insert_if_absent(key, handle));
    metrics_.inner().conversations_active->series().inc();
    return handle;
  }

  std::expected<agent_proto::TurnRecord, agent_proto::FrameworkError> record(
      agent_proto::conversation::SpeechRequest request, agent_proto::TurnType type = agent_proto::TurnType::speak) {
    auto recorded = run_task(manager_.record_turn(std::move(request), type));
    if (!recorded) return std::unexpected(agent_proto::FrameworkError());
    return std::move(*recorded);
  }

  // The telemetry events named `type` sent so far.
  std::vector<agent_proto::Json> events(std::string_view type) const {
    std::vector<agent_proto::Json> out;
    for (const auto& event : bus_.recent()) {
      if (event.event.event_type == type) out.push_back(event.event.data);
    }
    return out;
  }

  // The value of the metrics line that begins with `series` ("name{labels}"), or none.
  std::optional<std::string> metric(std::string_view series) const {
    const std::string text = metrics_.render();
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      if (line.size() > series.size() && line.substr(0, series.size()) == series && line[series.size()] == ' ') {
        return std::string(line.substr(series.size() + 1));
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return std::nullopt;
  }

  // A SQLite database of this test, its store wrapped in a probe that is installed in the
  // manager's storage slot; the probe forwards every other operation, so tests read the rows
  // through it.
  std::shared_ptr<ConversationStoreProbe> attach_store() {
    sqlite_.emplace(sqlite_blocking_);
    auto probe = std::make_shared<ConversationStoreProbe>(sqlite_->open_storage());
    EXPECT_TRUE(run_void_task(manager_.install_storage(probe)));
    return probe;
  }

  void TearDown() override { drain(*sqlite_blocking_); }

  std::shared_ptr<agent_async::BlockingPool> sqlite_blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::optional<SqliteTestDatabase> sqlite_;
  std::shared_ptr<agent_async::ManualClock> clock_ = std::make_shared<agent_async::ManualClock>(kRoomClockStart);
  observability::MetricsHandle metrics_ = observability::MetricsHandle::create();
  observability::TelemetryBus bus_ = new_bus();
  conversation::ConversationManager manager_{metrics_, bus_, clock_};
};

}  // namespace agent_runtime::test_support
