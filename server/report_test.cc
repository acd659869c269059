/*
 * Tests FormatValue and CellSorter. FormatValue must write each value at float precision in its
 * shortest form, within 15 characters. CellSorter must give the same ordered, summed records
 * whether it spills sorted runs and merges them or keeps everything in memory.
 */
#include "report.h"

#include <gtest/gtest.h>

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
    // The length limit is checked for every case, including the exponent forms.
    EXPECT_LE(s.size(), 15u);
  }
}

TEST(CellSorterTest, SpilledRunsMergeToTheSameSums) {
  // The same records through a sorter that spills often and one that keeps all in memory.
  std::mt19937 rng(7);
  CellSorter small(64), large;
  std::map<SortKey, double> expected;
  std::string error;
  for (int i = 0; i < 5000; ++i) {
    // Shifting by 70 needs a SortKey wider than 64 bits. With only 300 high parts and 5 low parts,
    // the 5000 records share at most 1500 keys, so duplicates must be summed.
    SortKey k = (SortKey{rng() % 300} << 70) | (rng() % 5);
    double v = static_cast<double>(rng() % 1000);
    expected[k] += v;
    ASSERT_TRUE(small.Add(k, v, &error)) << error;
    ASSERT_TRUE(large.Add(k, v, &error)) << error;
  }
  ASSERT_TRUE(small.Finish(&error));
  ASSERT_TRUE(large.Finish(&error));
  // More than 10 runs proves the merge path was exercised; zero runs means large never spilled.
  EXPECT_GT(small.runs(), 10u);
  EXPECT_EQ(large.runs(), 0u);
  for (CellSorter* sorter : {&small, &large}) {
    auto it = expected.begin();
    SortRecord r;
    while (sorter->Next(&r, &error)) {
      ASSERT_NE(it, expected.end());
      EXPECT_TRUE(r.key == it->first);
      // Exact equality holds because every value is an integer below 1000, so the sums are exact
      // in a double.
      EXPECT_EQ(r.value, it->second);
      ++it;
    }
    // Next returning false alone does not separate the end from a failure; an empty error means it
    // was the end.
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(it, expected.end());
  }
}

}  // namespace
}  // namespace varsift::server
