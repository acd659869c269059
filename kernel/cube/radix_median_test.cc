#include "cube/radix_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

ValuePass over(const std::vector<float>& values) {
  return [&values](const std::function<void(float)>& f) {
    for (float v : values) f(v);
  };
}

// The median of a sorted copy, NaN left out.
float byHand(std::vector<float> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return x != x; }), v.end());
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Held in memory or selected by passes over the bits, the median is the same, also for signed
// zeros, infinities, ties and NaN among the values.
TEST(GroupMedianTest, HeldAndPassedGroupsAgreeWithSorting) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::vector<float> random(1001);
  for (float& v : random) v = g(rng);
  std::vector<float> evenRandom(random.begin(), random.end() - 1);
  const std::vector<std::vector<float>> groups = {
      {5.0f},
      {2.0f, -1.0f},
      {-0.0f, 0.0f, -0.0f},
      {-inf, 3.0f, inf, 1.0f, -2.5f},
      {7.0f, 7.0f, 7.0f, 1.0f},
      {nan, 4.0f, nan, -4.0f, 1.0f},
      {-1e-40f, 1e-40f, -3e38f, 3e38f},
      random,
      evenRandom,
  };
  std::vector<float> held;
  for (const auto& values : groups) {
    SCOPED_TRACE(values.size());
    const float want = byHand(values);
    for (size_t maxHeld : {size_t{0}, size_t{1}, values.size()}) {
      std::optional<float> m = groupMedian(over(values), maxHeld, held);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, want) << "held " << maxHeld;
    }
  }
  EXPECT_FALSE(groupMedian(over({}), 4, held).has_value());
  EXPECT_FALSE(groupMedian(over({nan, nan}), 0, held).has_value());
}

}  // namespace
