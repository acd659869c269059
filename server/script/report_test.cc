#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "cell_sorter.h"

namespace varsift::server {
namespace {

TEST(FormatValueTest, FloatPrecisionInFifteenCharacters) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {1263.09, "1263.09"},
      {-42.5, "-42.5"},
      {0.1, "0.1"},
      {123456789.0, "123456792"},  // the float nearest, in its shortest form
      {1.5e20, "1.5e+20"},
      {1234567.891, "1234567.9"},
      {-1.17549435e-38, "-1.1754944e-38"},
      {1e300, "1e+300"},  // beyond float: magnitude kept
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Case& c : cases) {
    std::string s = FormatValue(c.value);
    EXPECT_EQ(s, c.text);
    EXPECT_LE(s.size(), 15u);
  }
}

TEST(CellSorterTest, SpilledRunsMergeToTheSameSums) {
  // Whole-number values, so that the sums do not depend on the order they are taken in.
  struct Case {
    size_t buffer;
    int records;
    uint32_t keys;
    size_t min_runs_written;
  } cases[] = {
      {size_t{1} << 20, 5000, 1500, 0},  // all in memory
      {64, 5000, 1500, 70},              // runs, merged once
      // Four generations of runs: merged runs merge again, twice.
      {16, 70000, 20000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer));
    std::mt19937 rng(7);
    CellSorter sorter(c.buffer);
    std::map<SortKey, double> expected;
    size_t most_runs = 0;
    for (int i = 0; i < c.records; ++i) {
      uint32_t k = rng() % c.keys;
      SortKey key = (SortKey{k / 5} << 70) | (k % 5);
      double v = static_cast<double>(static_cast<int>(rng() % 1000) - 100);
      expected[key] += v;
      Status added = sorter.Add(key, v);
      ASSERT_TRUE(added.ok()) << added.message;
      most_runs = std::max(most_runs, sorter.runs());
    }
    Status finished = sorter.Finish();
    ASSERT_TRUE(finished.ok()) << finished.message;
    EXPECT_GE(sorter.runs_written(), c.min_runs_written);
    EXPECT_LT(most_runs, 4 * CellSorter::kMergeFanIn);  // files open at once
    EXPECT_LE(sorter.runs(), CellSorter::kMergeFanIn);  // merged at the end
    auto it = expected.begin();
    SortRecord r;
    while (sorter.Next(&r)) {
      ASSERT_NE(it, expected.end());
      ASSERT_TRUE(r.key == it->first);
      ASSERT_EQ(r.value, it->second);
      ++it;
    }
    EXPECT_TRUE(sorter.status().ok()) << sorter.status().message;
    EXPECT_EQ(it, expected.end());
  }
}

}  // namespace
}  // namespace varsift::server
