#include "agent_proto/message/team_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;

TEST(PeerMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NullData", "peer_message", R"({"dag_id":"d","from_node":"a","to_node":"b","data":null})",
       R"({"dag_id":"d","data":null,"from_node":"a","to_node":"b"})"},
      {"ObjectData", "peer_message", R"({"to_node":"b","from_node":"a","dag_id":"d","data":{"z":[],"k":1},"x":0})",
       R"({"dag_id":"d","data":{"k":1,"z":[]},"from_node":"a","to_node":"b"})"},
  });
}

TEST(PeerMsgTest, Refusals) {
  expect_refused({
      {"NoData", "peer_message", R"({"dag_id":"d","from_node":"a","to_node":"b"})", "missing field `data`"},
      {"NoTarget", "peer_message", R"({"dag_id":"d","from_node":"a","data":1})", "missing field `to_node`"},
      {"NullSender", "peer_message", R"({"dag_id":"d","from_node":null,"to_node":"b","data":1})",
       "invalid type: null, expected a string"},
  });
}

}  // namespace
}  // namespace agent_proto
