#include "agent_cli/logging/otlp_request.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/otlp_decoder.hpp"

namespace agent_cli::logging {
namespace {

using agent_proto::Json;

TEST(OtlpRequestTest, ReadsBackAsResourceScopeAndSpansWithTheirAttributes) {
  auto root = std::make_shared<agent_log::SpanData>();
  root->name = "run";
  root->trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  root->span_id = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  root->start = agent_log::Timestamp(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  root->fields = {{"dag_id", std::string("d1")},
                  {"attempt", std::int64_t{-2}},
                  {"count", std::uint64_t{7}},
                  {"huge", std::uint64_t{18'446'744'073'709'551'615ULL}},
                  {"ratio", 0.25},
                  {"resumed", true},
                  {"bad", std::string("x\xff")}};
  auto child = std::make_shared<agent_log::SpanData>();
  child->name = "node";
  child->trace_id = root->trace_id;
  child->span_id = {0xb1, 0, 0, 0, 0, 0, 0, 0xb8};
  child->parent = root;
  child->start = root->start;
  const std::vector<FinishedSpan> spans = {
      {child, root->start + std::chrono::nanoseconds(5)},
      {root, root->start + std::chrono::seconds(1)},
  };
  const std::vector<ResourceAttribute> resource = {{"service.name", "unknown_service"}, {"team", "a"}};

  const auto decoded = quelmo::test_support::decode_export_request(encode_export_request(resource, spans));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const Json expected = {
      {"resource", {{"service.name", "unknown_service"}, {"team", "a"}}},
      {"scopes",
       {{{"name", "quelmo"},
         {"spans",
          {{{"name", "node"},
            {"trace_id", "0102030405060708090a0b0c0d0e0f10"},
            {"span_id", "b1000000000000b8"},
            {"parent_span_id", "a1a2a3a4a5a6a7a8"},
            {"kind", 1},
            {"start", 1'700'000'000'123'456'789ULL},
            {"end", 1'700'000'000'123'456'794ULL},
            {"attributes", Json::object()}},
           {{"name", "run"},
            {"trace_id", "0102030405060708090a0b0c0d0e0f10"},
            {"span_id", "a1a2a3a4a5a6a7a8"},
            {"parent_span_id", ""},
            {"kind", 1},
            {"start", 1'700'000'000'123'456'789ULL},
            {"end", 1'700'000'001'123'456'789ULL},
            {"attributes",
             {{"dag_id", "d1"},
              {"attempt", -2},
              {"count", 7},
              {"huge", "18446744073709551615"},
              {"ratio", 0.25},
              {"resumed", true},
              {"bad", "x\xEF\xBF\xBD"}}}}}}}}}};
  EXPECT_EQ(*decoded, expected) << decoded->dump(2);
}

TEST(OtlpRequestTest, AnEmptyBatchStillNamesTheResourceAndScope) {
  const std::vector<ResourceAttribute> resource = {{"service.name", "s"}};
  const auto decoded = quelmo::test_support::decode_export_request(encode_export_request(resource, {}));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const Json expected = {{"resource", {{"service.name", "s"}}},
                         {"scopes", {{{"name", "quelmo"}, {"spans", Json::array()}}}}};
  EXPECT_EQ(*decoded, expected);
}

}  // namespace
}  // namespace agent_cli::logging
