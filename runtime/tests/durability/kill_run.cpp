// The process that the journal's kill test starts and kills: it runs the test's 100-node chain
// as the durable run `run id`, journalled into the SQLite file `path` (whose run row the test
// has created), and writes "completed {node}" on its standard output, unbuffered, as soon as
// the store has committed that node's "completed" row.
//
//   journal_kill_run <path> <run id>
//
// Exit status: 0 when the run completed, 2 for wrong arguments, 3 when the store cannot be
// opened, 4 when the run did not complete.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/durability/storage_journal.hpp"
#include "agent_storage/open.hpp"
#include "contract/forwarding_storage.hpp"
#include "durability/kill_chain.hpp"
#include "support/run_task.hpp"

namespace {

using agent_storage::StorageResult;
using agent_storage::dag_runs::AppendDagNodeEventRequest;
using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::NodeEventKind;

// Announces every committed "completed" row.
class AnnouncingStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  StorageResult<DagNodeEventRecord> append_dag_node_event(AppendDagNodeEventRequest request) override {
    auto appended = co_await ForwardingStorage::append_dag_node_event(std::move(request));
    if (appended && appended->kind == NodeEventKind::Completed) {
      const std::string line = "completed " + appended->node_name + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
    co_return appended;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: journal_kill_run <path> <run id>\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string run_id = argv[2];
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  auto opened = agent_runtime::test_support::run_task(agent_storage::open("sqlite:" + path, blocking));
  if (!opened || !opened->has_value()) return 3;
  std::shared_ptr<agent_storage::Storage> store = std::move(**opened);
  auto migrated = agent_runtime::test_support::run_task(store->migrate());
  if (!migrated || !migrated->has_value()) return 3;
  auto setup = agent_runtime::test_support::chain_run(run_id);
  setup.own_journal = std::make_shared<agent_runtime::durability::StorageJournal>(
      std::make_shared<AnnouncingStorage>(std::move(store)), run_id, 1 << 20);
  const auto out = agent_dag::test_support::run_workflow(std::move(setup));
  return out.finished && out.result && out.result->status == agent_proto::DagStatus::completed ? 0 : 4;
}
