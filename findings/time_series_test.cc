#include "time_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace varsift::findings {
namespace {

constexpr int kMonths = 12;

// A monthly series like real sales: a level with a slow trend of its own, a seasonal pattern
// (a summer high and a December peak), noise with heavy tails (mostly a few percent, now and
// then much more) and `factor` applied from month `stepAt` on.
Series monthly(unsigned seed, int years, double slopePerMonth, double stepFactor, int stepAt,
               double level = 4800) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 0.04);
  std::student_t_distribution<double> tails(3);
  std::uniform_real_distribution<double> phase(0, 6.28);
  const double p = phase(rng);
  Series s;
  s.seasons = kMonths;
  for (int m = 0; m < years * kMonths; ++m) {
    const int month = m % kMonths;
    double log = std::log(level) + slopePerMonth * m + 0.25 * std::sin(2 * M_PI * month / 12 + p) +
                 (month == 11 ? 0.35 : 0) + noise(rng) + 0.015 * tails(rng);
    if (m >= stepAt) log += std::log(stepFactor);
    s.values.push_back(std::exp(log));
    s.season.push_back(month);
  }
  return s;
}

size_t shifts(const std::vector<TimeEvent>& events) {
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [](const TimeEvent& e) { return e.kind == TimeKind::kShift; }));
}

TEST(TimeSeriesTest, PlantedStepIsTheFirstFindingAtItsMonth) {
  // Sixteen years, the level falls by a fifth from month 121 on (February of year 11); some
  // series rise, some fall, some stay.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const double slope = (static_cast<int>(seed % 3) - 1) * 0.003;
    const int stepAt = 100 + static_cast<int>(seed) * 3;
    const std::vector<TimeEvent> events = analyseSeries(monthly(seed, 16, slope, 0.8, stepAt));
    ASSERT_FALSE(events.empty()) << "seed " << seed;
    const TimeEvent& first = events.front();
    EXPECT_EQ(first.kind, TimeKind::kShift) << "seed " << seed;
    EXPECT_LE(std::abs(static_cast<int>(first.first) - stepAt), 1) << "seed " << seed;
    EXPECT_NEAR(first.factor, 0.8, 0.04) << "seed " << seed;
    EXPECT_EQ(first.before + first.after, 192u);
    EXPECT_EQ(first.before, first.first);
    EXPECT_NEAR(first.value / first.expected, first.factor, 0.01);
  }
}

TEST(TimeSeriesTest, SeriesWithoutAStepRaiseAtMostOneFalseShift) {
  size_t falseShifts = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const double slope = (static_cast<int>(seed % 3) - 1) * 0.003;
    falseShifts += shifts(analyseSeries(monthly(seed + 1000, 16, slope, 1.0, 0)));
  }
  EXPECT_LE(falseShifts, 1u);
}

TEST(TimeSeriesTest, SteadyTrendIsNeitherShiftNorSpike) {
  // A steep rise of 3% a month over ten years, and a steep fall.
  for (double slope : {0.03, -0.03}) {
    const std::vector<TimeEvent> events = analyseSeries(monthly(7, 10, slope, 1.0, 0));
    EXPECT_TRUE(events.empty()) << slope << ": " << events.size() << " events, first at "
                                << (events.empty() ? 0 : events.front().first);
  }
}

// A table of many series with trends of their own and a few one-period spikes (x3) against
// steady neighbours: every spike ranks among the ten strongest findings of the table, named at
// its month.
TEST(TimeSeriesTest, PlantedSpikesLeadAcrossATableOfTrendingSeries) {
  struct Planted {
    size_t series;
    size_t month;
  };
  const std::vector<Planted> planted = {{3, 40}, {17, 77}, {29, 12}, {41, 101}};
  struct Ranked {
    size_t series;
    TimeEvent event;
  };
  std::vector<Ranked> all;
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> slope(-0.02, 0.02);
  std::lognormal_distribution<double> level(7, 1.5);
  for (size_t i = 0; i < 60; ++i) {
    Series s = monthly(static_cast<unsigned>(500 + i), 10, slope(rng), 1.0, 0, level(rng));
    // Every fifth series bends: its growth slows down halfway.
    if (i % 5 == 0) {
      for (size_t m = 60; m < s.values.size(); ++m) s.values[m] *= std::exp(-0.01 * (m - 60.0));
    }
    for (const Planted& p : planted) {
      if (p.series == i) s.values[p.month] *= 3;
    }
    for (const TimeEvent& e : analyseSeries(s)) all.push_back({i, e});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Ranked& a, const Ranked& b) { return a.event.score > b.event.score; });
  for (const Planted& p : planted) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Ranked& r) {
      return r.series == p.series && r.event.kind == TimeKind::kSpike && r.event.peak == p.month;
    });
    ASSERT_NE(it, all.end()) << "series " << p.series;
    EXPECT_LT(it - all.begin(), 10) << "series " << p.series;
    EXPECT_NEAR(it->event.factor, 3, 0.6);
  }
}

TEST(TimeSeriesTest, ConsecutiveSpikingPeriodsAreOneRun) {
  // Three months in a row at twice their level: one finding over the three, its peak the
  // highest.
  Series s = monthly(11, 8, 0.0, 1.0, 0);
  s.values[50] *= 2.0;
  s.values[51] *= 2.4;
  s.values[52] *= 2.0;
  const std::vector<TimeEvent> events = analyseSeries(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TimeKind::kSpike);
  EXPECT_EQ(events[0].first, 50u);
  EXPECT_EQ(events[0].last, 52u);
  EXPECT_EQ(events[0].peak, 51u);
  EXPECT_EQ(events[0].after, 3u);
}

TEST(TimeSeriesTest, TenRisingPeriodsAreOneFinding) {
  // Ten months rising steeply above a rising series (each 15% above the one before), then
  // back to the series' path: one finding, from the first month that stands out of the noise
  // (the first two are within it) to the last, the highest the peak.
  Series s = monthly(23, 10, 0.004, 1.0, 0);
  for (size_t m = 60; m < 70; ++m) s.values[m] *= std::pow(1.15, static_cast<double>(m - 59));
  const std::vector<TimeEvent> events = analyseSeries(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TimeKind::kSpike);
  EXPECT_GE(events[0].first, 60u);
  EXPECT_LE(events[0].first, 62u);
  EXPECT_EQ(events[0].last, 69u);
  EXPECT_EQ(events[0].peak, 69u);
}

TEST(TimeSeriesTest, MissingPeriodsAndShortSeriesAreHandled) {
  Series s = monthly(5, 6, 0.0, 0.5, 36);
  for (size_t m = 10; m < 14; ++m) s.values[m] = std::nan("");
  std::vector<TimeEvent> events = analyseSeries(s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, TimeKind::kShift);
  EXPECT_EQ(events.front().first, 36u);
  EXPECT_EQ(events.front().before, 32u);  // the four missing months are not counted

  // Too short for a shift on either side, and without a season: nothing, no crash.
  Series tiny;
  tiny.values = {5, 5, 1, 1};
  EXPECT_TRUE(analyseSeries(tiny).empty());
  EXPECT_TRUE(analyseSeries(Series{}).empty());
}

}  // namespace
}  // namespace varsift::findings
