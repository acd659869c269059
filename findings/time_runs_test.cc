#include "time_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varsift::findings {
namespace {

// Rows of a name-frequency table: (name, year), years under decades.
Row row(const std::string& name, int year, double value, double expected, double magnitude) {
  Row r;
  r.paths = {{"Names", name}, {std::to_string(year / 10 * 10) + "s", std::to_string(year)}};
  r.value = value;
  r.expected = expected;
  r.magnitude = magnitude;
  return r;
}

int64_t yearPosition(const std::vector<std::string>& path) {
  return path.size() == 2 ? std::stoll(path[1]) : -1;
}

// A name rising over ten consecutive years deviates above its decades' pattern in each: one
// finding, rooted at its largest deviation, naming the first and the last year. The year after,
// below the pattern, is no part of the run (the grouping folds it as a sibling pushed the other
// way); a year after a gap and another name stay findings of their own.
TEST(TimeRunsTest, ConsecutivePeriodsOfOneCellAreOneFinding) {
  std::vector<Row> rows;
  for (int y = 2005; y < 2015; ++y) {
    const double magnitude = 4 + (y == 2011 ? 6 : (y - 2005) % 4);
    rows.push_back(row("Ivy", y, 900 + 80 * (y - 2005), 500, magnitude));
  }
  rows.push_back(row("Ivy", 2017, 1900, 600, 7));  // two years later: no run
  rows.push_back(row("Ivy", 2015, 300, 600, 6));   // next year, but below
  rows.push_back(row("Rex", 2006, 40, 120, 5));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.magnitude > b.magnitude; });
  Grouping g = groupFindings(rows);
  const size_t before = g.findings.size();
  const std::vector<PeriodRun> runs = foldRuns(rows, 1, yearPosition, g);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(g.findings.size(), before - 9);
  const Finding& run = g.findings[runs[0].finding];
  EXPECT_EQ(rows[run.root].paths[1][1], "2011");  // the largest deviation
  EXPECT_EQ(runs[0].finding, 0u);                 // and it ranks first
  EXPECT_EQ(rows[runs[0].first].paths[1][1], "2005");
  EXPECT_EQ(rows[runs[0].last].paths[1][1], "2014");
  EXPECT_EQ(runs[0].periods, 10u);
  size_t inRun = 0;
  for (size_t r : run.folded) {
    EXPECT_EQ(g.rows[r].finding, runs[0].finding);
    if (g.rows[r].link == Link::kRun) {
      ++inRun;
      EXPECT_EQ(rows[r].value > rows[r].expected, true);
    } else {
      EXPECT_EQ(rows[r].paths[1][1], "2015");
    }
  }
  EXPECT_EQ(inRun, 9u);
  for (const char* own : {"2017", "2006"}) {
    EXPECT_TRUE(std::any_of(g.findings.begin(), g.findings.end(), [&](const Finding& f) {
      return rows[f.root].paths[1][1] == own;
    })) << own;
  }
  for (size_t f = 0; f < g.findings.size(); ++f) EXPECT_EQ(g.rows[g.findings[f].root].finding, f);
}

}  // namespace
}  // namespace varsift::findings
