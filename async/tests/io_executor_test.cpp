#include "agent_async/io_executor.hpp"

#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace agent_async {
namespace {

namespace asio = boost::asio;

// An io_context promised to one thread needs no strands: its executors, and strands of them, are
// taken as they are; any other context gets a new strand per task.
TEST(IoExecutorTest, ATaskGetsAStrandUnlessOneThreadRunsItsIoContext) {
  asio::io_context single(1);
  asio::io_context shared(4);
  asio::io_context unhinted;
  asio::thread_pool pool(1);
  struct Case {
    std::string_view name;
    asio::any_io_executor executor;
    bool one_thread;
  };
  const std::vector<Case> cases = {
      {"HintOne", single.get_executor(), true},
      {"HintOneTracked", asio::prefer(single.get_executor(), asio::execution::outstanding_work.tracked), true},
      {"StrandOfHintOne", asio::make_strand(single.get_executor()), true},
      {"HintFour", shared.get_executor(), false},
      {"NoHint", unhinted.get_executor(), false},
      {"ThreadPool", pool.get_executor(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_on_one_thread(c.executor), c.one_thread);
    const asio::any_io_executor serial = serial_executor(c.executor);
    const bool is_strand = serial.target<asio::strand<asio::any_io_executor>>() != nullptr;
    EXPECT_EQ(is_strand, !c.one_thread);
    if (c.one_thread) {
      EXPECT_EQ(serial, io_executor_of(c.executor));
    }
  }
  pool.join();
}

}  // namespace
}  // namespace agent_async
