#pragma once

// One batch of a prune, the same in both backends. A prune of old rows (the audit log, the
// event-bus events, the finished runs with their events) removes them a batch at a time, the
// oldest first, each batch a write of its own (`OrgFamilies::prune_with`), so that no write
// holds the database for longer than a batch's rows take; a prune's result is the sum of its
// batches. The bounds below keep a batch to tens of milliseconds on a database of a few
// hundred thousand rows with random keys (measured on SQLite: about 25 µs per audit row, up to
// 90 µs per row of a run's events, most of it pages of the key indexes written to the log).

#include <cstdint>

namespace agent_storage::sql {

// The most rows one batch removes: rows of the audit log or event-bus events; runs and their
// events together.
inline constexpr std::int64_t kPruneRowsPerBatch = 1000;
// The most runs one batch removes, however few events they have.
inline constexpr std::int64_t kPruneRunsPerBatch = 100;

// What one batch did.
struct PruneBatch {
  // The rows it removed (runs, for a prune of runs).
  std::uint64_t removed = 0;
  // Rows before the cut-off may remain: the prune goes on with another batch.
  bool more = false;
};

}  // namespace agent_storage::sql
