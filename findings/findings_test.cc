#include "findings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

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

// Findings rank by their root's magnitude, not by the best row folded into them, and list
// their folded rows in row order.
TEST(FindingsTest, FindingsRankByTheirRoot) {
  const std::vector<Row> rows = {
      row("* | Ohio", 29000, 14000, 30),   // 0 coarse echo of planted cell 3 (ranked first)
      row("Jan | Utah", 10, 100, 20),      // 1 a root
      row("Feb | Utah", 150, 100, 7),      // 2 echo of 1
      row("Jan | Ohio", 20000, 1000, 10),  // 3 the root under row 0
      row("Mar | Iowa", 10, 40, 10),       // 4 a root tied with 3, ranked later
  };
  const Grouping g = groupFindings(rows);
  ASSERT_EQ(g.findings.size(), 3u);
  EXPECT_EQ(g.findings[0].root, 1u);
  EXPECT_EQ(g.findings[0].folded, std::vector<size_t>({2}));
  EXPECT_EQ(g.findings[1].root, 3u);
  EXPECT_DOUBLE_EQ(g.findings[1].magnitude, 10);
  EXPECT_EQ(g.findings[1].folded, std::vector<size_t>({0}));
  EXPECT_EQ(g.findings[2].root, 4u);
  EXPECT_TRUE(g.findings[2].folded.empty());
}

TEST(FindingsTest, RowsOfDifferentShapesAreRefused) {
  EXPECT_THROW(groupFindings({row("a | b", 2, 1, 1), row("a", 2, 1, 1)}), std::invalid_argument);
  EXPECT_TRUE(groupFindings({}).findings.empty());
}

}  // namespace
}  // namespace varsift::findings
