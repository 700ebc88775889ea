#include "agent_storage/dag_runs.hpp"

#include <array>

namespace agent_storage::dag_runs {

namespace {

constexpr std::array<std::string_view, 5> kStatusTexts = {"accepted", "running", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 6> kKindTexts = {"dispatched", "completed", "failed",
                                                        "skipped",    "cancelled", "snapshot_too_large"};

}  // namespace

std::optional<DagRunStatus> DagRunStatus::parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) {
      return DagRunStatus(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::string_view DagRunStatus::text() const noexcept { return kStatusTexts[value_]; }

std::optional<NodeEventKind> NodeEventKind::parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) {
      return NodeEventKind(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::string_view NodeEventKind::text() const noexcept { return kKindTexts[value_]; }

}  // namespace agent_storage::dag_runs
