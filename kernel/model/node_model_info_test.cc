#include "model/node_model_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "model/residual_top_list.h"

namespace {

TEST(ResidualTopListTest, EqualValuesShareAnEntryAndOrderIsDescending) {
  ResidualTopList list(0, 0);
  list.reset(100);
  for (float v : {1.0f, 3.0f, 2.0f, 3.0f}) list.offer(v);
  ASSERT_EQ(list.occupied(), 4);
  EXPECT_EQ(list.value(0), 3.0f);
  EXPECT_EQ(list.count(0), 2);
  EXPECT_EQ(list.value(1), 2.0f);
  EXPECT_EQ(list.value(2), 1.0f);
  EXPECT_EQ(list.total(), 4);
  EXPECT_EQ(list.target(), 10.0);  // ceil(0.001 * 100) = 1, at least 10
}

TEST(ResidualTopListTest, FullListKeepsTheLargestValuesOnceTheTargetIsCounted) {
  ResidualTopList list(0, 0.5f);
  list.reset(20);  // target 10
  for (int i = 1; i <= 60; ++i) list.offer(static_cast<float>(i));
  // Once 10 values are counted, smaller ones are not kept and larger ones push out the last.
  EXPECT_EQ(list.value(0), 60.0f);
  EXPECT_EQ(list.entries(), 60);
  int64_t sum = 0;
  for (int i = 0; i < list.occupied(); ++i) sum += list.count(i);
  EXPECT_EQ(sum, list.total());
  EXPECT_GE(list.total(), 10);
  // A full list below its target lets the last entry take smaller values.
  ResidualTopList small(0, 0);
  small.reset(1000000);  // target 1000
  for (int i = 100; i >= 1; --i) small.offer(static_cast<float>(i));
  EXPECT_EQ(small.total(), 100);
  EXPECT_EQ(small.value(ResidualTopList::kCapacity - 1), 1.0f);
  EXPECT_EQ(small.value(0), 100.0f);
}

TEST(ResidualTopListTest, ThresholdRules) {
  ResidualTopList fixed(1.0f, 0);
  EXPECT_EQ(fixed.threshold(5.0f, 0), 1.0f);  // a fixed value below 2.56 stays
  ResidualTopList list(0, 0.1f);
  list.reset(200);  // target 20
  for (int i = 1; i <= 200; ++i) list.offer(static_cast<float>(i) / 10);
  // 20 values above the cut: the walk passes 20 counted values at 18.0 (entries 200 * 0.1).
  float t = list.threshold(1.0f, 0);
  EXPECT_NEAR(t, 18.0f, 0.11f);
  EXPECT_NEAR(list.threshold(2.0f, 0), t / 2, 1e-5);  // log-normal divides by the scale
  EXPECT_EQ(list.threshold(2.0f, 4), t);              // counts do not
  ResidualTopList tiny(0, 0);
  tiny.reset(10);
  tiny.offer(0.5f);
  EXPECT_EQ(tiny.threshold(1.0f, 0), ResidualTopList::kMinThreshold);
}

// A node collected again (a later sweep) is judged on the new window of residuals alone: the
// top list of the earlier window leaves nothing behind.
TEST(NodeModelInfoTest, CollectingAgainForgetsTheEarlierWindow) {
  NodeModelInfo info(200, 0, 0.1f, MODEL_LOG_NORMAL);
  info.start(200);
  for (int i = 1; i <= 200; ++i) info.process(FittedCell{50.0f + static_cast<float>(i), 1, 10});
  info.start(200);
  for (int i = 1; i <= 200; ++i) info.process(FittedCell{static_cast<float>(i) / 10, 1, 10});
  ResidualTopList fresh(0, 0.1f);
  fresh.reset(200);
  for (int i = 1; i <= 200; ++i) fresh.offer(static_cast<float>(i) / 10);
  EXPECT_EQ(info.topList().threshold(1.0f, MODEL_LOG_NORMAL),
            fresh.threshold(1.0f, MODEL_LOG_NORMAL));
  EXPECT_EQ(info.topList().entries(), 200);
}

TEST(ExceptionLevelTest, LevelsFromStandardizedResiduals) {
  struct Case {
    float r, w, y, scale, threshold;
    int32_t code;
    int32_t level;
  } cases[] = {
      {2.6f, 1, 10, 1, 2.56f, 0, 4},  // floor(3.099) + 1
      {3.5f, 1, 10, 1, 2.56f, 0, 4},
      {3.502f, 1, 10, 1, 2.56f, 0, 5},
      {-3.502f, 1, 10, 1, 2.56f, 0, 5},  // sign does not matter
      {2.56f, 1, 10, 1, 2.56f, 0, 1},    // equal to the threshold: no exception
      {1.4f, 1, 10, 1, 1.2f, 0, 2},
      {9, 4, 9, 1, 2.4f, 4, 3},  // counts: |9 - 4| / 2 = 2.5, level floor(2.999)+1
      {9, 4, 9, 1, 2.5f, 4, 1},
      {100, 1, 10, kInfiniteScale, 0.0f, 0, 1},  // an unscored node
      {0, 0, 0, 1, 2.56f, 4, 1},                 // 0/0 expected counts: no exception
  };
  for (const Case& c : cases) {
    ScaleParams p{c.scale, c.threshold, c.code};
    EXPECT_EQ(exceptionLevel({c.r, c.w, c.y}, p), c.level) << c.r << ' ' << c.code;
  }
  EXPECT_DOUBLE_EQ(standardize({9, 4, 9}, 1, MODEL_COUNTS), 2.5);
  // Normal: E = exp(ln y - r); x = |y - E| / E^(scale/2).
  double e = std::exp(std::log(20.0) - 0.5);
  EXPECT_NEAR(standardize({0.5f, 1, 20}, 1.0f, MODEL_NORMAL), std::fabs(20 - e) / std::sqrt(e),
              1e-5);
}

// Which cells have a defined score, and that a cell without one neither scores nor enters its
// node's statistics (one such cell used to make a whole node's scale infinite or NaN).
TEST(ExceptionLevelTest, UndefinedScoresAreLeftOutOfScoresAndStatistics) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    FittedCell c;
    int32_t code;
    bool defined;
  } cases[] = {
      {{0, 0, 0}, MODEL_COUNTS, true},  // a cell of an empty group fits exactly
      {{3, 0, 3}, MODEL_COUNTS, false},       {{-2, -1, -2}, MODEL_COUNTS, false},
      {{0, 1, 0}, MODEL_LOG_NORMAL, true},  // ln(1 + 0) is defined
      {{-1, 1, -5}, MODEL_LOG_NORMAL, true},  {{inf, 1, 5}, MODEL_LOG_NORMAL, false},
      {{nan, 1, 5}, MODEL_LOG_NORMAL, false}, {{0.5f, 1, 0}, MODEL_NORMAL, false},  // ln 0
      {{0.5f, 1, -4}, MODEL_NORMAL, false},   {{0.5f, 1, 4}, MODEL_NORMAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.c.r) + " " + std::to_string(c.c.y) + " " +
                 std::to_string(c.code));
    EXPECT_EQ(scoreDefined(c.c, {1.0f, 0.5f, c.code}), c.defined);
    EXPECT_TRUE(scoreDefined(c.c, {kInfiniteScale, 0.5f, c.code}));  // a node not scored
    if (!c.defined) {
      EXPECT_EQ(exceptionLevel(c.c, {1.0f, 0.5f, c.code}), 1);
    }
    // Among defined cells the undefined one changes nothing but the count.
    NodeModelInfo with(0, 0, 0, c.code), without(0, 0, 0, c.code);
    with.start(4);
    without.start(4);
    for (float y : {3.0f, 8.0f, 20.0f}) {
      const FittedCell d{0.3f * y / 10, y * 0.9f, y};
      with.process(d);
      without.process(d);
    }
    with.process(c.c);
    EXPECT_EQ(with.undefinedCells(), c.defined ? 0 : 1);
    if (!c.defined) {
      EXPECT_EQ(with.getScale(4, 1, "L0", nullptr), without.getScale(4, 1, "L0", nullptr));
      EXPECT_EQ(with.sumOfSquares(), without.sumOfSquares());
    }
  }
}

TEST(SymLogTest, SignSymmetricLogAndInverse) {
  EXPECT_DOUBLE_EQ(symLog(0), 0);
  EXPECT_NEAR(symLog(-3), -std::log(4.0), 1e-12);
  for (double v : {-1000.0, -3.0, -0.5, 0.0, 0.25, 7.0, 1e6}) {
    EXPECT_NEAR(symExp(symLog(v)), v, 1e-9 * std::max(1.0, std::fabs(v)));
  }
}

TEST(NodeModelInfoTest, LogNormalScaleAndThreshold) {
  NodeModelInfo info(0, 0, 0, MODEL_LOG_NORMAL);
  info.start(5);
  for (float r : {1.0f, -1.0f, 2.0f, 0.0f, -2.0f}) info.process({r, 1, 10});
  // df = 5 cells - 2 pairs = 3; sum of squares 10.
  EXPECT_NEAR(info.getScale(5, 2, "L01", nullptr), std::sqrt(10.0 / 3), 1e-6);
  ScaleParams p = info.finishNode(5, 2, "L01", nullptr);
  EXPECT_EQ(p.threshold, ResidualTopList::kMinThreshold);
  // A node of three cells and three pairs has df 1; all-zero residuals give scale 1.
  NodeModelInfo zero(0, 0, 0, MODEL_LOG_NORMAL);
  zero.start(3);
  for (int i = 0; i < 3; ++i) zero.process({0, 1, 1});
  EXPECT_EQ(zero.getScale(3, 3, "L", nullptr), 1.0f);
  NodeModelInfo one(0, 0, 0, MODEL_LOG_NORMAL);
  one.start(3);
  one.process({2, 1, 1});
  EXPECT_NEAR(one.getScale(3, 3, "L", nullptr), 2.0f, 1e-6);
}

TEST(NodeModelInfoTest, NothingIsCollectedWhileCoarserNodesStillUseTheNode) {
  NodeModelInfo info(0, 0, 0, MODEL_LOG_NORMAL);
  info.setSkipCount(1);
  info.start(3);
  info.process({5, 1, 1});
  EXPECT_EQ(info.sumOfSquares(), 0);
  info.setSkipCount(0);
  info.setDone(true);
  info.process({5, 1, 1});
  EXPECT_EQ(info.sumOfSquares(), 0);
}

TEST(NodeModelInfoTest, InactiveNodeHasInfiniteScaleAndThreshold) {
  NodeModelInfo info(0, 0, 0, MODEL_LOG_NORMAL);
  info.setActive(false);
  ScaleParams p = info.finishNode(10, 1, "L0", nullptr);
  EXPECT_EQ(p.scale, kInfiniteScale);
  EXPECT_TRUE(std::isinf(p.threshold));
  EXPECT_EQ(exceptionLevel({100, 1, 1}, p), 1);
}

TEST(NodeModelInfoTest, NormalFindsTheVariancePowerOrNone) {
  // Residual noise proportional to E^(p/2) with p = 1: the score changes sign near p = 1.
  NodeModelInfo info(0, 0, 0, MODEL_NORMAL);
  info.start(4000);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> level(10, 10000);
  for (int i = 0; i < 4000; ++i) {
    double e = level(rng);
    double y = e + noise(rng) * std::sqrt(e);
    if (y <= 0) continue;
    info.process({static_cast<float>(std::log(y) - std::log(e)), 1, static_cast<float>(y)});
  }
  std::ostringstream trace;
  float p = info.getScale(4000, 1, "L0", &trace);
  EXPECT_GT(p, 0.1f);
  EXPECT_LT(p, 2.8f);
  EXPECT_NE(trace.str().find("Power"), std::string::npos);
  NodeModelInfo none(0, 0, 0, MODEL_NORMAL);
  EXPECT_EQ(none.getScale(1, 1, "L0", nullptr), kInfiniteScale);  // all scores 0: no sign change
}

}  // namespace
