/*
 * Tests MetricsRegistry. gather() returns families in the order they were registered, not sorted
 * by name. register_family refuses a second family of the same name, with a message, and keeps the
 * first. The registry holds shared ownership, so a family stays readable after the caller's last
 * pointer is gone.
 */
#include "agent_runtime/observability/metrics_registry.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::observability {
namespace {

// Reduces gathered families to their descriptor names so the order can be compared as one vector.
std::vector<std::string> names_of(const std::vector<FamilySnapshot>& families) {
  std::vector<std::string> out;
  for (const auto& family : families) out.push_back(family.desc->name);
  return out;
}

TEST(MetricsRegistryTest, GathersFamiliesInRegistrationOrder) {
  MetricsRegistry registry;
  EXPECT_TRUE(registry.gather().empty());
  auto zeta = std::make_shared<Metric<Gauge>>("zeta", "z");
  auto alpha = std::make_shared<MetricVec<Counter, 1>>("alpha_total", "a", std::array<std::string, 1>{"name"});
  ASSERT_TRUE(registry.register_family(zeta).has_value());
  ASSERT_TRUE(registry.register_family(alpha).has_value());
  alpha->with_label_values({"x"}).inc();
  const auto families = registry.gather();
  EXPECT_EQ(names_of(families), (std::vector<std::string>{"zeta", "alpha_total"}));
  // The labelled family shows exactly the one label set created through with_label_values.
  EXPECT_EQ(families[1].series.size(), 1u);
}

TEST(MetricsRegistryTest, RefusesASecondFamilyOfTheSameName) {
  MetricsRegistry registry;
  ASSERT_TRUE(registry.register_family(std::make_shared<Metric<Gauge>>("same", "first")).has_value());
  auto second = registry.register_family(std::make_shared<Metric<Counter>>("same", "second"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "metric family \"same\" is already registered");
  const auto families = registry.gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].desc->help, "first");
}

TEST(MetricsRegistryTest, KeepsItsFamiliesAlive) {
  MetricsRegistry registry;
  {
    auto family = std::make_shared<Metric<Counter>>("kept_total", "k");
    family->series().inc_by(4);
    ASSERT_TRUE(registry.register_family(family).has_value());
  }
  // The local shared_ptr has gone out of scope, so the value 4 can only still be read through the
  // registry's own reference.
  const auto families = registry.gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(families[0].series[0].value), 4u);
}

}  // namespace
}  // namespace agent_runtime::observability
