#pragma once

// The durable journal of workflow runs: one row per durable submission with its status, and the
// node transitions appended while it runs. Submissions and snapshots are JSON text that the
// store does not look inside. The store enforces no order among status changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::dag_runs {

// The stored state of a durable run. Values in this order; Completed and later are terminal.
class DagRunStatus {
 public:
  enum Value : std::uint8_t { Accepted, Running, Completed, Failed, Cancelled };

  constexpr DagRunStatus(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

  // The status whose stored text equals `text` exactly ("accepted" ... "cancelled",
  // case-sensitive, whole text), or none.
  [[nodiscard]] static std::optional<DagRunStatus> parse(std::string_view text) noexcept;
  // The stored text: the lower-case word.
  [[nodiscard]] std::string_view text() const noexcept;
  // True for Completed, Failed and Cancelled.
  [[nodiscard]] constexpr bool is_terminal() const noexcept { return value_ >= Completed; }

 private:
  Value value_;
};

// The kind of one journal entry.
class NodeEventKind {
 public:
  enum Value : std::uint8_t { Dispatched, Completed, Failed, Skipped, Cancelled, SnapshotTooLarge };

  constexpr NodeEventKind(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

  // The kind whose stored text equals `text` exactly ("dispatched", "completed", "failed",
  // "skipped", "cancelled", "snapshot_too_large"), or none.
  [[nodiscard]] static std::optional<NodeEventKind> parse(std::string_view text) noexcept;
  // The stored text.
  [[nodiscard]] std::string_view text() const noexcept;

 private:
  Value value_;
};

struct DagRunRecord {
  std::string run_id;
  std::string tenant_id;
  DagRunStatus status = DagRunStatus::Accepted;
  std::string submission_blob;  // JSON text
  bool was_resumed = false;
  agent_proto::time::Timestamp created_at{};
  agent_proto::time::Timestamp updated_at{};
  std::optional<agent_proto::time::Timestamp> completed_at;  // set exactly after a terminal status
  std::optional<agent_proto::time::Timestamp> last_resumed_at;
  std::optional<std::string> created_by_api_key_id;

  friend bool operator==(const DagRunRecord&, const DagRunRecord&) = default;
};

struct CreateDagRunRequest {
  std::string run_id;
  std::string tenant_id;
  std::string submission_blob;
  std::optional<std::string> created_by_api_key_id;
};

struct AppendDagNodeEventRequest {
  std::string event_id;  // unique, chosen by the caller
  std::string run_id;  // the run row must exist
  std::string node_name;
  NodeEventKind kind = NodeEventKind::Dispatched;
  std::uint32_t attempt = 1;
  std::optional<std::string> input_blob;
  std::optional<std::string> output_blob;
  std::optional<std::string> error_blob;
};

struct DagNodeEventRecord {
  std::string event_id;
  std::string run_id;
  std::string node_name;
  NodeEventKind kind = NodeEventKind::Dispatched;
  std::uint32_t attempt = 1;
  std::optional<std::string> input_blob;
  std::optional<std::string> output_blob;
  std::optional<std::string> error_blob;
  agent_proto::time::Timestamp created_at{};  // stamped by the store

  friend bool operator==(const DagNodeEventRecord&, const DagNodeEventRecord&) = default;
};

}  // namespace agent_storage::dag_runs
