#include "findings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "sentence.h"

namespace varsift::findings {
namespace {

// A row from "T3/Jul | Texas | *" (one path per dimension, "*" where aggregated), the value
// and expected value and the magnitude.
Row row(const std::string& cell, double value, double expected, double magnitude) {
  Row r;
  std::stringstream dims(cell);
  for (std::string dim; std::getline(dims, dim, '|');) {
    std::vector<std::string> path;
    std::stringstream parts(dim);
    for (std::string p; std::getline(parts, p, '/');) {
      p.erase(0, p.find_first_not_of(' '));
      p.erase(p.find_last_not_of(' ') + 1);
      if (!p.empty() && p != "*") path.push_back(p);
    }
    r.paths.push_back(path);
  }
  r.value = value;
  r.expected = expected;
  r.magnitude = magnitude;
  return r;
}

struct Want {
  size_t root;  // the root row of the row's finding
  Link link;
  size_t via;
};

struct Case {
  const char* name;
  std::vector<Row> rows;
  std::vector<Want> want;  // per row
};

// Each case is a small result with one fault of grouping in view.
TEST(FindingsTest, RowsFoldIntoTheCellThatExplainsThem) {
  const Link R = Link::kRoot, C = Link::kCoarser, S = Link::kSibling;
  const std::vector<Case> cases = {
      {"a spike, its coarser cells and the echoes of both",
       {row("Q3/Jul | Texas | Phones/Max", 500, 100, 9),  // 0 the planted cell
        row("Q3 | Texas | Phones/Max", 700, 320, 6),      // 1 contains 0
        row("* | * | Phones", 9000, 8650, 5),             // 2 contains 0
        row("Q3/Aug | Texas | Phones/Max", 90, 130, 3),   // 3 echo of 0
        row("Q2 | Texas | Phones/Max", 250, 300, 2),      // 4 echo of 1
        row("Q3/Sep | Texas | Phones/Max", 140, 110,
            2)},  // 5 with the spike; echo 3 pushes nothing
       {{0, R, 0}, {0, C, 0}, {0, C, 0}, {0, S, 0}, {0, S, 1}, {5, R, 5}}},
      {"a coarser cell that deviates far more than the cell it contains is a root",
       {row("Q3/Jul | Texas", 500, 100, 9),  // deviation 400
        row("Q3 | Texas", 3000, 1000, 8)},   // deviation 2000: 400 explains a fifth
       {{0, R, 0}, {1, R, 1}}},
      {"containment in the other direction explains nothing",
       {row("Q3/Jul | Texas", 50, 100, 9), row("Q3 | Texas", 700, 300, 8)},
       {{0, R, 0}, {1, R, 1}}},
      {"cousins, cells two dimensions apart and a sibling that ranks or deviates more are no "
       "echoes",
       {row("Q3/Jul | Texas", 500, 100, 9),
        row("Q1/Jan | Texas", 60, 100, 4),    // another quarter's month
        row("Q3/Aug | Ohio", 60, 100, 4),     // differs in two dimensions
        row("Q3/Sep | Texas", 40, 100, 12)},  // outranks the spike
       {{0, R, 0}, {1, R, 1}, {2, R, 2}, {3, R, 3}}},
      {"the most specific explaining cell wins, then the larger magnitude",
       {row("* | Texas | Phones", 2000, 1000, 4), row("* | Texas | Phones/Max", 1900, 1000, 3),
        row("* | Texas/Austin | Phones/Max", 1800, 1000, 2),
        row("* | Texas/Dallas | Phones/Max", 1800, 1000, 5)},
       {{3, C, 3}, {3, C, 3}, {2, R, 2}, {3, R, 3}}},
      {"a shared member under two parents is two different cells",
       {row("East/Hub/Shop | *", 500, 100, 9),
        row("West/Hub | *", 1300, 1000, 3),  // does not contain East's Hub
        row("East/Hub/Kiosk | *", 80, 100, 2),
        row("West/Hub/Kiosk | *", 80, 100, 1)},  // no sibling of East's shop
       {{0, R, 0}, {1, R, 1}, {0, S, 0}, {3, R, 3}}},
      {"rows without a direction neither explain nor fold",
       {row("Q3/Jul | Texas", 100, 100, 9), row("Q3 | Texas", 700, 300, 8),
        row("Q3/Aug | Texas", std::nan(""), 100, 3)},
       {{0, R, 0}, {1, R, 1}, {2, R, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grouping g = groupFindings(c.rows);
    ASSERT_EQ(g.rows.size(), c.rows.size());
    size_t folded = 0;
    for (const Finding& f : g.findings) folded += 1 + f.folded.size();
    EXPECT_EQ(folded, c.rows.size());  // every row in exactly one finding
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Placement& p = g.rows[i];
      const Finding& f = g.findings[p.finding];
      EXPECT_EQ(f.root, c.want[i].root) << "row " << i;
      EXPECT_EQ(linkName(p.link), std::string(linkName(c.want[i].link))) << "row " << i;
      EXPECT_EQ(p.via, c.want[i].via) << "row " << i;
      if (f.root != i) {
        EXPECT_NE(std::find(f.folded.begin(), f.folded.end(), i), f.folded.end()) << "row " << i;
      }
    }
  }
}

// Ranked by level (the result's own order) findings rank by their root's magnitude, not by the
// best row folded into them, and list their folded rows in row order.
TEST(FindingsTest, FindingsRankByTheirRoot) {
  const std::vector<Row> rows = {
      row("* | Ohio", 29000, 14000, 30),   // 0 coarse echo of planted cell 3 (ranked first)
      row("Jan | Utah", 10, 100, 20),      // 1 a root
      row("Feb | Utah", 150, 100, 7),      // 2 echo of 1
      row("Jan | Ohio", 20000, 1000, 10),  // 3 the root under row 0
      row("Mar | Iowa", 10, 40, 10),       // 4 a root tied with 3, ranked later
  };
  Rules byLevel;
  byLevel.rankBy = RankBy::kLevel;
  const Grouping g = groupFindings(rows, byLevel);
  ASSERT_EQ(g.findings.size(), 3u);
  EXPECT_EQ(g.findings[0].root, 1u);
  EXPECT_EQ(g.findings[0].folded, std::vector<size_t>({2}));
  EXPECT_EQ(g.findings[1].root, 3u);
  EXPECT_DOUBLE_EQ(g.findings[1].magnitude, 10);
  EXPECT_EQ(g.findings[1].folded, std::vector<size_t>({0}));
  EXPECT_EQ(g.findings[2].root, 4u);
  EXPECT_TRUE(g.findings[2].folded.empty());
}

// By worth, size in the measure's units weighs beside the level: a one-order cell of a sparse
// table with a high level no longer leads, and a cell both small in value and in deviation
// never leads, whatever its level. Ranked by level the result's order holds.
TEST(FindingsTest, FindingsRankByWhatTheyAreWorth) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    double total;
    std::vector<size_t> byWorth;  // roots, best first
    std::vector<size_t> byLevel;
  };
  const std::vector<Case> cases = {
      {"a large deviation of a lower level outranks a tiny cell",
       {row("Jan | Utah | Clips", 5.88, 30.67, 12), row("Feb | Ohio | Desks", 4100, 1000, 4),
        row("Mar | Iowa | Chairs", 900, 300, 6)},
       120000,
       {1, 2, 0},
       {0, 2, 1}},
      {"a small cell never leads, however high its level",
       {row("Jan | Utah", 3, 40, 900), row("Feb | Ohio", 5000, 3000, 2)},
       100000,
       {1, 0},
       {0, 1}},
      {"without a known total the largest value in the result stands in",
       {row("Jan | Utah", 9, 1, 10), row("Feb | Ohio", 200, 100, 3), row("* | *", 50000, 49000, 2)},
       0,
       {2, 1, 0},
       {0, 1, 2}},
      {"equal worth keeps the level, then the result's order",
       {row("Jan | Utah", 200, 100, 4), row("Feb | Ohio", 140, 100, 4),
        row("Mar | Iowa", 500, 100, 2)},
       10000,
       {0, 2, 1},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RankBy by : {RankBy::kWorth, RankBy::kLevel}) {
      Rules rules;
      rules.rankBy = by;
      rules.total = c.total;
      const Grouping g = groupFindings(c.rows, rules);
      std::vector<size_t> roots;
      for (const Finding& f : g.findings) roots.push_back(f.root);
      EXPECT_EQ(roots, by == RankBy::kWorth ? c.byWorth : c.byLevel);
    }
  }
  RankBy by = RankBy::kLevel;
  EXPECT_TRUE(parseRankBy("worth", &by));
  EXPECT_EQ(by, RankBy::kWorth);
  EXPECT_FALSE(parseRankBy("magnitude", &by));
}

// A small cell's large ratio does not swallow a sibling that deviates by more in the measure's
// units: the 1688 cell above its expected value is a finding of its own, not an echo of 5.88.
TEST(FindingsTest, RootExplainsInUnitsAsWellAsInRatio) {
  const std::vector<Row> rows = {row("Q3/Jul | Texas", 5.88, 30.67, 12),
                                 row("Q3/Aug | Texas", 1688, 1100, 4)};
  const Grouping g = groupFindings(rows);
  ASSERT_EQ(g.findings.size(), 2u);
  EXPECT_EQ(g.rows[1].link, Link::kRoot);
}

// One sentence per finding: the cell, actual against expected and the ratio, the effects where
// known, and the contained cell carrying most of a coarse root's deviation.
TEST(FindingsTest, SentenceSaysWhatTheFindingIs) {
  Story s;
  s.cell = "Consumer, West, 2024-07";
  s.actual = 1250;
  s.expected = 310.4;
  EXPECT_EQ(sentence(s), "Consumer, West, 2024-07: 1,250 against 310.4 expected (x4.03).");
  s.effects = {"West", "Consumer"};
  s.kind = "spike";
  s.mainChild = "Phones";
  s.mainChildShare = 0.9;
  EXPECT_EQ(sentence(s),
            "Consumer, West, 2024-07 (spike): 1,250 against 310.4 expected (x4.03), expected "
            "from West and Consumer; almost all of it in Phones.");
  s.mainChildShare = 0.6;
  s.actual = -1234567;
  EXPECT_NE(sentence(s).find("-1,235,000 against"), std::string::npos) << sentence(s);
  EXPECT_NE(sentence(s).find("; most of it in Phones."), std::string::npos) << sentence(s);

  // From a grouping: the coarse root (Ohio over all months) whose deviation lies mostly in one
  // month too weak to explain it alone (the share rule of folding is 0.5 of the rows below it).
  const std::vector<Row> rows = {row("* | Ohio", 29000, 14000, 30),
                                 row("Jan | Ohio", 10000, 1000, 3)};
  Rules rules;
  rules.coarserShare = 0.9;
  const Grouping g = groupFindings(rows, rules);
  ASSERT_EQ(g.findings.size(), 2u);
  const size_t ohio = g.findings[0].root == 0 ? 0 : 1;
  const Story story = storyOf(rows, g, ohio);
  EXPECT_EQ(story.cell, "Ohio");
  EXPECT_EQ(story.mainChild, "Jan");
  EXPECT_EQ(sentence(story), "Ohio: 29,000 against 14,000 expected (x2.07); most of it in Jan.");
  const Story weak =
      storyOf({row("* | Ohio", 29000, 14000, 30), row("Jan | Ohio", 7000, 1000, 3)}, g, ohio);
  EXPECT_EQ(weak.mainChild, "") << "a share of 0.4 is not named";
  EXPECT_EQ(cellWords(row("* | *", 1, 1, 1)), "all cells");
}

TEST(FindingsTest, RowsOfDifferentShapesAreRefused) {
  EXPECT_THROW(groupFindings({row("a | b", 2, 1, 1), row("a", 2, 1, 1)}), std::invalid_argument);
  EXPECT_TRUE(groupFindings({}).findings.empty());
}

}  // namespace
}  // namespace varsift::findings
