// The writer process of the kill test: opens and migrates the SQLite store named on its command
// line, records one durable run, then journals node events into it, charges the budget of the
// default organisation for each event (one input token and a quarter of a dollar, to the
// writer's worker ledger and the run's workflow ledger) and appends conversation turns, from
// eight tasks at once until it is killed. Every write is announced on standard output only
// after the store has reported it committed, one line each:
//
//   ready
//   run <run id>
//   event <run id> <event id>
//   charge <worker name> <cumulative input tokens after it> <worker's input tokens after it>
//   turn <turn id> <sequence>
//
// Usage: storage_kill_writer <database file> <generation>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_storage/open.hpp"

namespace {

namespace asio = boost::asio;
using agent_storage::Storage;

constexpr int kWriters = 8;

// Writes one whole line to standard output (a pipe: a line this short is written at once).
void announce(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(3);
  }
}

agent_async::Task<void> journal(std::shared_ptr<Storage> store, std::string org_id, std::string run_id, int writer) {
  const std::string worker = fmt::format("agent-{}", writer);
  for (int i = 0;; ++i) {
    agent_storage::dag_runs::AppendDagNodeEventRequest event;
    event.event_id = fmt::format("{}-w{}-e{}", run_id, writer, i);
    event.run_id = run_id;
    event.node_name = fmt::format("node-{}", i);
    event.kind = i % 2 == 0 ? agent_storage::dag_runs::NodeEventKind::Dispatched
                            : agent_storage::dag_runs::NodeEventKind::Completed;
    event.output_blob = R"({"text":"the output of one node"})";
    auto appended = co_await store->append_dag_node_event(std::move(event));
    if (!appended) {
      std::_Exit(4);
    }
    announce(fmt::format("event {} {}", run_id, appended->event_id));
    agent_storage::budgets::BudgetScopeRow scope{worker, run_id};
    agent_storage::budgets::BudgetUsage usage{1, 0, 0, 0, 0.25};
    auto charged = co_await store->charge_budget(org_id, std::move(scope), usage);
    if (!charged || !charged->worker) {
      std::_Exit(7);
    }
    announce(fmt::format("charge {} {} {}", worker, charged->cumulative.tokens_in, charged->worker->tokens_in));
    if (i % 4 == writer % 4) {
      agent_storage::conversations::CreateConversationTurnRequest turn;
      turn.turn_id = fmt::format("{}-w{}-t{}", run_id, writer, i);
      turn.tenant_id = "tenant";
      turn.conversation_name = "room";
      turn.sender = fmt::format("agent-{}", writer);
      turn.turn_type = "speak";
      turn.text = "hello";
      turn.emitted_at = agent_proto::time::now();
      auto created = co_await store->create_conversation_turn(std::move(turn));
      if (!created) {
        std::_Exit(5);
      }
      announce(fmt::format("turn {} {}", created->turn_id, created->sequence));
    }
  }
}

agent_async::Task<void> run(std::string path, std::string generation,
                            std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto opened = co_await agent_storage::open("sqlite:" + path, blocking);
  if (!opened) {
    std::_Exit(1);
  }
  std::shared_ptr<Storage> store = std::move(*opened);
  auto migrated = co_await store->migrate();
  if (!migrated) {
    std::_Exit(2);
  }
  auto org_id = co_await store->default_org_id();
  if (!org_id) {
    std::_Exit(8);
  }
  announce("ready");
  agent_storage::dag_runs::CreateDagRunRequest request{fmt::format("run-{}", generation), "tenant", "{}", std::nullopt};
  auto created = co_await store->create_dag_run(std::move(request));
  if (!created) {
    std::_Exit(6);
  }
  announce(fmt::format("run {}", created->run_id));
  auto executor = co_await asio::this_coro::executor;
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(executor, journal(store, *org_id, created->run_id, w), agent_async::LogCompletion{"kill writer"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 64;
  }
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  asio::io_context io;
  asio::co_spawn(io, run(argv[1], argv[2], blocking), agent_async::LogCompletion{"kill writer"});
  io.run();
  return 0;
}
