#pragma once

// Durable submissions: when durability is on (`durability.enabled`) and the server holds a
// durable-run store, a "workflow.run" request is written as its run's row (status "accepted")
// before the run starts, holding the request itself, and only such a run gets a journal, which
// records its node transitions and takes the row to a terminal status. Streamed, scheduled and
// webhook runs write no row and get no journal (their node rows would have no run row to belong
// to). A run whose row never reached a terminal status can be resumed from the row and its node
// rows (resume.hpp). Also here: preparing a run from its submission source, which "workflow.run"
// and the resume share.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/workflow/prepared_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"
#include "agent_storage/error.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::workflow {

// The durable-run store in effect: the server's store while `durability.enabled` is on, null
// otherwise (durability off, or no store attached). Never waits.
[[nodiscard]] std::shared_ptr<agent_storage::Storage> durable_run_store(const server::RuntimeServer& server);

// The submission record of a "workflow.run" request: {"method": "workflow.run", "params":
// `params` exactly as received}. Pure.
[[nodiscard]] agent_proto::Json submission_record(const agent_proto::Json& params);

// The organisation a submission row is stored under: in multi-tenant operation the caller's
// organisation; otherwise the server's default organisation, or "default" when it has none.
// Pure.
[[nodiscard]] std::string submission_tenant(const server::RuntimeServer& server, const auth::Principal& caller);

// INTERNAL_ERROR "could not serialise WorkflowSubmission for journal: {reason}", no details.
[[nodiscard]] agent_proto::FrameworkError submission_not_serialisable(std::string_view reason);

// INTERNAL_ERROR "could not persist DAG run row: {error's text}" with details "run_id" and
// "storage_code" (the name of the storage error's code, such as "Conflict").
[[nodiscard]] agent_proto::FrameworkError submission_not_persisted(std::string_view run_id,
                                                                   const agent_storage::StorageError& error);

// Writes the row of the run `run_id` for organisation `tenant` with `submission` as compact JSON
// text (no API-key id) when a durable-run store is in effect, and answers whether it wrote one
// (false, writing nothing, while durability is off). Errors: `submission_not_serialisable` when
// a text in `submission` is not UTF-8 (it could not be stored exactly); `submission_not_persisted`
// when the store refuses the row (a run id that already has one: "storage_code" "Conflict").
// `server` must not be null. Waits for the store.
[[nodiscard]] agent_async::Task<std::expected<bool, agent_proto::FrameworkError>> persist_submission_if_durable(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, std::string tenant,
    agent_proto::Json submission);

// Gives `prepared` the journal of the run `run_id` over the durable-run store, with the
// configured snapshot limit; nothing while no store is in effect. Call only for a run that has
// its row. Never waits.
void attach_run_journal(const server::RuntimeServer& server, const std::string& run_id, PreparedExecution& prepared);

// The prepared execution of `source` for the run `run_id`: a worker list through
// `prepare_workflow_execution`, a target through `prepare_workflow_execution_from_target`.
// Errors: theirs, unchanged. `server` must not be null. Never waits.
[[nodiscard]] std::expected<PreparedExecution, agent_proto::FrameworkError> prepare_submission_source(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const SubmissionSource& source,
    agent_proto::Json input, const DagRunOptions& options);

}  // namespace agent_runtime::workflow
