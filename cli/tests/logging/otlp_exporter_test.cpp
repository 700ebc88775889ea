#include "agent_cli/logging/otlp_exporter.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/otlp_decoder.hpp"

namespace agent_cli::logging {
namespace {

// Answers each send with the next outcome of its list and keeps the requests.
class ScriptedClient final : public TraceServiceClient {
 public:
  explicit ScriptedClient(std::vector<std::optional<std::string>> outcomes) : outcomes_(std::move(outcomes)) {}
  void export_trace(std::string request, std::function<void(std::optional<std::string>)> done) override {
    requests.push_back(std::move(request));
    done(outcomes_.at(requests.size() - 1));
  }
  std::vector<std::string> requests;

 private:
  std::vector<std::optional<std::string>> outcomes_;
};

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

std::vector<FinishedSpan> spans(std::size_t count) {
  std::vector<FinishedSpan> batch;
  for (std::size_t i = 0; i < count; ++i) {
    auto data = std::make_shared<agent_log::SpanData>();
    data->name = "s";
    batch.push_back(FinishedSpan{data, {}});
  }
  return batch;
}

TEST(OtlpExporterTest, ReportsEachFailedBatchOnceAndEndsEverySend) {
  auto client = std::make_shared<ScriptedClient>(std::vector<std::optional<std::string>>{
      std::nullopt, "UNAVAILABLE: failed to connect to all addresses", "DEADLINE_EXCEEDED: Deadline Exceeded"});
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
  ASSERT_NE(errors, nullptr);
  OtlpExporter exporter(client, {{"service.name", "s"}}, errors.get());
  int ended = 0;
  exporter.export_batch(spans(2), [&] { ++ended; });
  exporter.export_batch(spans(3), [&] { ++ended; });
  exporter.export_batch(spans(1), [&] { ++ended; });
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(read_all(errors.get()),
            "quelmo: OTLP trace export failed (spans not sent: 3): UNAVAILABLE: failed to connect to all addresses\n"
            "quelmo: OTLP trace export failed (spans not sent: 1): DEADLINE_EXCEEDED: Deadline Exceeded\n");
  ASSERT_EQ(client->requests.size(), 3U);
  const auto second = quelmo::test_support::decode_export_request(client->requests[1]);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["scopes"][0]["spans"].size(), 3U);
  EXPECT_EQ((*second)["resource"]["service.name"], "s");
}

}  // namespace
}  // namespace agent_cli::logging
