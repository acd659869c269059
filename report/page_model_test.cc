/*
 * Tests the page model built from result texts about the orchard cube that report_testing.h loads
 * into a scratch store, and the pattern ratios on their own. The fixture opens that cube for each
 * test, and build() parses a result text and passes it to BuildPageModel. Members, series and heat
 * maps are then checked against values computed by yieldOf. The planted cell (Pear, Bute, Aug)
 * holds 6 times its pattern value, so it is the deviation each picture must single out.
 */
#include "page_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "report_error.h"
#include "report_testing.h"

namespace varsift::report {
namespace {

using report_testing::yieldOf;

class PageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // useGroveStore must run before the logon: it makes the store on first use and sets the
    // variable that points the default server at it.
    report_testing::useGroveStore();
    Logon logon;
    logon.user = report_testing::kUser;
    logon.password = report_testing::kPassword;
    logon.application = "Grove";
    logon.database = "Harvest";
    cube_ = Cube::Open(logon);
  }

  PageModel build(const std::vector<std::vector<std::string>>& rows, size_t top = 100,
                  size_t maxBlockCells = kMaxBlockCells) {
    result_ = ParseResultFile(report_testing::resultText(rows), "result.csv");
    return BuildPageModel(result_, *cube_, {"result.csv", "now"}, top, maxBlockCells);
  }

  // Turns page member indices into names, so expectations can be written as member lists.
  static std::vector<std::string> names(const PageModel& m, const std::vector<int>& members) {
    std::vector<std::string> out;
    for (int id : members) out.push_back(m.members[id].name);
    return out;
  }

  static void checkPlantedCell(const PageModel& m);

  std::unique_ptr<Cube> cube_;
  ResultFile result_;
};

TEST_F(PageModelTest, PlantedCellIsPicturedAlongEachDimensionMostVaryingFirst) {
  // The neighbourhood read in one report, and series by series.
  for (size_t maxBlockCells : {kMaxBlockCells, size_t{1}}) {
    // A limit of 1 is below any cross product, so every series and heat map is then read alone.
    SCOPED_TRACE(maxBlockCells);
    // Row 1 is 216 = 3 × 4 × 3 × 6 against its pattern value 36; row 2 is July's 30 = 2.5 × 4 × 3,
    // below the expected 40.
    checkPlantedCell(
        build({{"Pear", "Bute", "Aug", "216", "36", "9"}, {"Pear", "Bute", "Jul", "30", "40", "3"}},
              100, maxBlockCells));
  }
}

void PageModelTest::checkPlantedCell(const PageModel& m) {
  ASSERT_EQ(m.dimensions.size(), 3u);
  EXPECT_TRUE(m.dimensions[2].time);
  EXPECT_FALSE(m.dimensions[0].time);
  ASSERT_EQ(m.deviations.size(), 2u);
  const PageDeviation& d = m.deviations[0];
  EXPECT_EQ(names(m, d.members), (std::vector<std::string>{"Pear", "Bute", "Aug"}));
  // 216 is above 36, and July's 30 is below 40.
  EXPECT_EQ(d.direction, 1);
  EXPECT_EQ(m.deviations[1].direction, -1);

  // Season's periods vary most (the planted month stands far out), then Crop, then Region.
  struct Expected {
    int dimension;
    std::vector<std::string> members;
    int focus;
  };
  // Focus is the cell's index in each list: Aug is the fifth period, Pear the second fruit and
  // Bute the second northern region.
  const Expected expected[] = {
      {2, {"Apr", "May", "Jun", "Jul", "Aug", "Sep"}, 4},  // every period of the generation
      {0, {"Apple", "Pear", "Plum"}, 1},                   // siblings only: not Hazel
      {1, {"Ayr", "Bute"}, 1},
  };
  ASSERT_EQ(d.neighbourhood.series.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(k);
    const SeriesRef& ref = d.neighbourhood.series[k];
    const Series& s = m.series[ref.series];
    EXPECT_EQ(s.dimension, expected[k].dimension);
    EXPECT_EQ(names(m, s.members), expected[k].members);
    EXPECT_EQ(ref.focus, expected[k].focus);
    // In every series the focus is the planted cell itself, 216.
    EXPECT_DOUBLE_EQ(s.values[ref.focus], 216);
    for (size_t i = 0; i < s.members.size(); ++i) {
      // Cell names follow the result's dimension order (Crop, Region, Season), while yieldOf takes
      // month, region, crop, hence the reversed indices; for example, Apple in the Crop series
      // reads yieldOf("Aug", "Bute", "Apple") = 96.
      std::string cell[3] = {"Pear", "Bute", "Aug"};
      cell[s.dimension] = m.members[s.members[i]].name;
      EXPECT_DOUBLE_EQ(s.values[i], yieldOf(cell[2], cell[1], cell[0])) << cell[s.dimension];
    }
  }
  // July differs from August only along Season: the same series, another focus.
  const Neighbourhood& july = m.deviations[1].neighbourhood;
  ASSERT_FALSE(july.series.empty());
  EXPECT_EQ(july.series[0].series, d.neighbourhood.series[0].series);
  // July is the fourth of Apr to Sep.
  EXPECT_EQ(july.series[0].focus, 3);

  // The heat map of the two most varying dimensions, time along the columns.
  ASSERT_GE(d.neighbourhood.heatMap, 0);
  // Region is held at Bute; Crop and Season are the two dimensions that the series order ranks
  // first.
  const HeatMap& h = m.heatMaps[d.neighbourhood.heatMap];
  EXPECT_EQ(h.rowDimension, 0);
  EXPECT_EQ(h.columnDimension, 2);
  EXPECT_EQ(names(m, h.rows), (std::vector<std::string>{"Apple", "Pear", "Plum"}));
  EXPECT_EQ(h.columns.size(), 6u);
  EXPECT_EQ(d.neighbourhood.focusRow, 1);
  EXPECT_EQ(d.neighbourhood.focusColumn, 4);
  // Row-major index: row 1 (Pear) times 6 columns plus column 4 (Aug) gives 10.
  const size_t focus = 1 * h.columns.size() + 4;
  EXPECT_DOUBLE_EQ(h.values[focus], 216);
  // The planted cell stands out by its factor; every other cell follows the pattern.
  for (size_t i = 0; i < h.ratios.size(); ++i) {
    // The fit is made on logarithms, so exp of the residuals is only close to 6 and 1, hence the
    // tolerance.
    EXPECT_NEAR(h.ratios[i], i == focus ? report_testing::kPlantedFactor : 1, 1e-9) << i;
  }
}

TEST_F(PageModelTest, AggregatedAndUpperLevelMembers) {
  // Crop aggregated ("All"), Region at its upper level, one period.
  const PageModel m = build({{"Crop", "North", "Aug", "1000", "900", "4"}});
  const PageDeviation& d = m.deviations[0];
  const PageMember& crop = m.members[d.members[0]];
  EXPECT_EQ(crop.parent, -1);
  EXPECT_EQ(LevelName(crop), "All");
  EXPECT_EQ(LevelName(m.members[d.members[1]]), "Generation 2");
  EXPECT_EQ(AncestorPath(m, d.members[2]), (std::vector<std::string>{"Season", "H2"}));
  std::vector<int> dims;
  for (const SeriesRef& ref : d.neighbourhood.series) {
    dims.push_back(m.series[ref.series].dimension);
    // North's siblings are the children of Region: North and South.
    if (m.series[ref.series].dimension == 1) {
      EXPECT_EQ(names(m, m.series[ref.series].members),
                (std::vector<std::string>{"North", "South"}));
    }
  }
  // Sorted because the series come in order of spread, which this test does not fix.
  std::sort(dims.begin(), dims.end());
  EXPECT_EQ(dims, (std::vector<int>{1, 2}));  // nothing along the aggregated Crop
}

TEST_F(PageModelTest, TopCutsTheListNotTheCount) {
  const PageModel m = build({{"Pear", "Bute", "Aug", "216", "36", "9"},
                             {"Apple", "Ayr", "May", "120", "100", "3"},
                             {"Plum", "Esk", "Sep", "8", "9", "2"}},
                            2);
  // top cuts the list to two rows, while run.deviations still counts all three rows and rank stays
  // the 1-based position in the file.
  EXPECT_EQ(m.deviations.size(), 2u);
  EXPECT_EQ(m.run.deviations, 3u);
  EXPECT_EQ(m.deviations[1].rank, 2);
  // The result file names no application, so Grove comes from the opened cube; Yield is the
  // measure column of the heading.
  EXPECT_EQ(m.run.application, "Grove");
  EXPECT_EQ(m.run.measure, "Yield");
}

TEST_F(PageModelTest, ResultThatDoesNotFitTheCubeIsRefusedNamingWhy) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> mentions;
  };
  const std::string head =
      "\"Varsift Version 7.1\"\n\"Crop\" ,\"Region\" ,\"Season\" ,\"Yield\" ,\"@Expected\" ,"
      "\"@Magnitude\" ,\"@Bitmap\"\n";
  const Case cases[] = {
      {"members gone, one in another dimension, every row checked",
       head + "\"Pear\" ,\"Bute\" ,\"Aug\" ,1 ,2 ,3 ,111\n"
              "\"Quince\" ,\"Bute\" ,\"Aug\" ,1 ,2 ,3 ,111\n"
              "\"Pear\" ,\"Fife\" ,\"Aug\" ,1 ,2 ,3 ,111\n"
              "\"Ayr\" ,\"Bute\" ,\"Aug\" ,1 ,2 ,3 ,111\n",
       {"3 members", "\"Quince\" of Crop (line 4)", "\"Fife\" of Region (line 5)",
        "\"Ayr\" of Crop (line 6; a member of Region)", "Grove.Harvest"}},
      {"unknown dimension",
       "\"Varsift Version 7.1\"\n\"Crop\" ,\"Weather\" ,\"Yield\" ,\"@Expected\" ,"
       "\"@Magnitude\" ,\"@Bitmap\"\n",
       {"\"Weather\" is not a dimension of Grove.Harvest"}},
      {"unknown measure",
       "\"Varsift Version 7.1\"\n\"Crop\" ,\"Rainfall\" ,\"@Expected\" ,\"@Magnitude\" ,"
       "\"@Bitmap\"\n",
       {"measure \"Rainfall\" is not a member of Grove.Harvest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text parses; only the cube check refuses it. The last two cases have no rows, so the
    // heading alone is checked.
    ResultFile r = ParseResultFile(c.text, "r.csv");
    try {
      BuildPageModel(r, *cube_, {}, 1);  // the cut to one row does not skip the check
      // Reached only when BuildPageModel returns instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const ReportError& e) {
      for (const std::string& m : c.mentions)
        EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
  }
}

TEST(PatternRatiosTest, RatioToRowAndColumnPattern) {
  const double nan = std::nan("");
  // Rows 1, 2, 4 times columns 1, 3, 5.
  struct Case {
    const char* name;
    std::vector<double> values;  // 3 x 3
    std::vector<double> ratios;
  };
  // Case 2 puts 48 = 6 × 8 in the middle; case 3 puts 2 where the pattern gives 20, a ratio of
  // 0.1.
  const Case cases[] = {
      {"a pure pattern is 1 everywhere",
       {1, 3, 5, 2, 6, 10, 4, 12, 20},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"a deviating cell moves neither its row nor its column",
       {1, 3, 5, 2, 48, 10, 4, 12, 20},
       {1, 1, 1, 1, 8, 1, 1, 1, 1}},
      {"low as well as high", {1, 3, 5, 2, 6, 10, 4, 12, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 0.1}},
      {"missing, zero and negative cells have no ratio and change none",
       {1, 3, nan, 2, 0, 10, -4, 12, 20},
       {1, 1, nan, 1, nan, 1, nan, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = PatternRatios(c.values, 3, 3);
    ASSERT_EQ(got.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
      // NaN compares unequal to everything, so expected NaNs are checked with isnan.
      if (std::isnan(c.ratios[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_NEAR(got[i], c.ratios[i], 1e-9) << i;
      }
    }
  }
}

}  // namespace
}  // namespace varsift::report
