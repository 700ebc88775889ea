/*
 * Records a workflow submission in durable storage when durability is enabled: it finds the run
 * store, wraps the call's params as a record, picks the tenant, writes the run row and fits the
 * executor with a journal over the same store and run id. When durability is off durable_run_store
 * returns null, so the row write reports false and the journal step does nothing. Preparation
 * itself is chosen by whether the source is a worker list or a named target.
 */
#include "agent_runtime/workflow/durable_submission.hpp"

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/durability/storage_journal.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/preparation.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

constexpr std::string_view kDefaultTenant = "default";

}  // namespace

// Null whenever durability is off in the config, whatever storage the server holds; callers take
// null as not durable.
std::shared_ptr<agent_storage::Storage> durable_run_store(const server::RuntimeServer& server) {
  if (!server.config().durability.enabled) return nullptr;
  return server.dag_durability_storage();
}

Json submission_record(const Json& params) {
  Json record = Json::object();
  record["method"] = "workflow.run";
  record["params"] = params;
  return record;
}

// Multi-tenant servers file the run under the caller's organisation; others use the server's
// default organisation or, lacking one, "default".
std::string submission_tenant(const server::RuntimeServer& server, const auth::Principal& caller) {
  if (server.config().multi_tenant) return caller.org_id;
  return server.default_org_id().value_or(std::string(kDefaultTenant));
}

FrameworkError submission_not_serialisable(std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "could not serialise WorkflowSubmission for journal: " + std::string(reason));
}

FrameworkError submission_not_persisted(std::string_view run_id, const agent_storage::StorageError& error) {
  Json details = Json::object();
  details["run_id"] = std::string(run_id);
  details["storage_code"] = std::string(agent_storage::error::code_name(error.code));
  return FrameworkError(FrameworkErrorCode::InternalError, "could not persist DAG run row: " + error.text())
      .with_details(std::move(details));
}

// Yields false when there is no store and nothing is written, true once the row exists, and an
// error when the submission cannot be serialised or the row cannot be created.
agent_async::Task<std::expected<bool, FrameworkError>> persist_submission_if_durable(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, std::string tenant, Json submission) {
  std::shared_ptr<agent_storage::Storage> store = durable_run_store(*server);
  if (!store) co_return false;
  // A large submission (a large input) is written out on the CPU pool.
  std::expected<std::string, std::string> text;
  if (agent_proto::codec::is_large_value(submission)) {
    // The submission is freed there too: freeing it costs time that grows with it.
    std::function<void()> encode = [&text, &submission] {
      text = agent_proto::json::dump_exact(submission);
      submission = Json();
    };
    co_await server->cpu()->run(std::move(encode));
  } else {
    text = agent_proto::json::dump_exact(submission);
  }
  if (!text) co_return std::unexpected(submission_not_serialisable(text.error()));
  agent_storage::dag_runs::CreateDagRunRequest row;
  // Copied, not moved: run_id is still named in the error built if the row cannot be created.
  row.run_id = run_id;
  row.tenant_id = std::move(tenant);
  row.submission_blob = std::move(*text);
  auto created = co_await store->create_dag_run(std::move(row));
  if (!created) co_return std::unexpected(submission_not_persisted(run_id, created.error()));
  co_return true;
}

void attach_run_journal(const server::RuntimeServer& server, const std::string& run_id, PreparedExecution& prepared) {
  std::shared_ptr<agent_storage::Storage> store = durable_run_store(server);
  if (!store) return;
  // The executor is replaced by one that journals under this run id in the same store the
  // submission row went to.
  prepared.executor = std::move(prepared.executor)
                          .with_journal(durability::journal_for_run(std::move(store), run_id, true,
                                                                    server.config().durability.max_snapshot_bytes,
                                                                    server.durable_writes_open(), server.cpu()));
}

std::expected<PreparedExecution, FrameworkError> prepare_submission_source(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, const SubmissionSource& source, Json input,
    const DagRunOptions& options) {
  // A worker list prepares from its workers; any other source is read as a Target and prepared by
  // its name.
  if (const auto* list = std::get_if<WorkerList>(&source)) {
    return prepare_workflow_execution(std::move(server), std::move(run_id), list->workers, std::move(input), options);
  }
  return prepare_workflow_execution_from_target(std::move(server), std::move(run_id), std::get<Target>(source).name,
                                                std::move(input), options);
}

}  // namespace agent_runtime::workflow
