#pragma once

// A node's input, assembled from its bindings and checked before its worker is called: stream()
// fields get their stream reference, computed bindings are checked against their field's schema
// (mapping validation), and the node's input validation policies are applied with the worker's
// input schema. race() and stream() fields take part in neither check. The caller records a
// failure as the node's; nothing here changes the run.

#include <cstdint>
#include <expected>
#include <optional>

#include "agent_async/task.hpp"
#include "agent_dag/transform/loop_state.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// The fan-out context of one instance: its element, index and the element count.
struct ElementContext {
  const agent_proto::Json* element = nullptr;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};

// The input of `node`, assembled from a snapshot of the run's node results, the workflow input,
// `element` and `loop` (each optional), leniently when the node's skip policy is skip_optional.
// Errors: the error of `assemble_input_with_mode`, unchanged; REGISTRY_INVALID_SCHEMA when a
// field's sub-schema does not compile; BINDING_MAPPING_VALIDATION_FAILED for the first computed
// binding (collect, collect_count, merge, concat, coalesce, default, when, on_failure,
// on_complete) whose value breaks its field's schema; WORKER_INPUT_VALIDATION_FAILED ("Validation
// failed for worker '{node}' at input") when the input policies or the input schema fail on a
// field that is not excluded. Synchronous: it never waits.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> assemble_and_validate(
    Run& run, NodeId node, std::optional<ElementContext> element, const transform::LoopState* loop);

// `assemble_and_validate` from `snapshot`, a snapshot of the run's node results taken on the
// run's strand. Besides the snapshot it reads only what is fixed for the run, so it may run on
// another thread while the run goes on.
[[nodiscard]] std::expected<agent_proto::Json, agent_proto::FrameworkError> assemble_from(
    const Run& run, NodeId node, const transform::NodeResults& snapshot, std::optional<ElementContext> element,
    const transform::LoopState* loop);

// True when the workflow input, or the output of a predecessor of `node` in `results`, has a
// text as long as a large frame's: assembling the node's input from them then costs more than
// handing the work to another thread. Costs at most a bounded walk of each.
[[nodiscard]] bool has_large_sources(const Run& run, NodeId node, const transform::NodeResults& results);

}  // namespace agent_dag::execution
