#include "registry/warned_models.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace agent_providers::registry {
namespace {

using agent_proto::test_support::LogCapture;

constexpr std::string_view kMissingPricingLine =
    "No pricing data registered for model; cost_usd will be 0.0 for every call. Set QUELMO_MODEL_<ID>_COST_INPUT and "
    "QUELMO_MODEL_<ID>_COST_OUTPUT (USD per 1M tokens) or add a [models.<id>] block in framework.toml so cost-cap "
    "interceptors and budget tracking work.";

std::string logged_name(const LogCapture::Line& line) {
  EXPECT_EQ(line.message, kMissingPricingLine);
  EXPECT_EQ(line.target, "agent_providers::registry");
  const auto model = line.fields.find("model");
  return model == line.fields.end() ? std::string() : model->second;
}

// Callers may name any model: past 1024 names nothing more is warned about or kept, so the set
// of a long-lived runtime stays bounded however many names arrive.
TEST(WarnedModelsTest, KeepsAtMostItsCapacity) {
  LogCapture capture;
  WarnedModels warned;
  for (int i = 0; i < 2000; ++i) warned.warn_once("unpriced-" + std::to_string(i));
  EXPECT_EQ(warned.size(), WarnedModels::kCapacity);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), WarnedModels::kCapacity);
  EXPECT_EQ(lines.front().level, agent_log::Level::warn);
  EXPECT_EQ(logged_name(lines.front()), "unpriced-0");
  EXPECT_EQ(logged_name(lines.back()), "unpriced-1023");
  // A name kept before the set filled is still not warned about twice.
  warned.warn_once("unpriced-5");
  EXPECT_EQ(capture.lines().size(), WarnedModels::kCapacity);
}

// A long name is shown and kept by its first 256 bytes, never splitting a character; names that
// agree up to there count as one.
TEST(WarnedModelsTest, CutsLongNames) {
  LogCapture capture;
  WarnedModels warned;
  const std::string long_name = std::string(300, 'm');
  warned.warn_once(long_name);
  warned.warn_once(long_name + "-other");
  // 255 ASCII bytes and a two-byte character that would end at byte 257.
  const std::string split = std::string(255, 'a') + "\xC3\xA9" + "tail";
  warned.warn_once(split);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(logged_name(lines[0]), std::string(256, 'm'));
  EXPECT_EQ(logged_name(lines[1]), std::string(255, 'a'));
  EXPECT_EQ(warned.size(), 2u);
}

}  // namespace
}  // namespace agent_providers::registry
