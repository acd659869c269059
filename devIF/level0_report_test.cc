/*
 * Checks KAVFOlapLevel0Report's grouping, ordering and script text on a nine-dimension job that
 * fills every group, and its failures when the measure dimension is missing or given twice.
 * Dimensions are owned by the test and passed to the report as raw pointers.
 */
#include "level0_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange_testing.h"
#include "message.h"
#include "parameter.h"

namespace {

using exchange_testing::dimension;

// Period and Plan have one member each (fixed), Channel two and Region none (selected rows),
// Branch and Product are sparse, Time and Account dense; the measure is not first, to show it may
// come anywhere.
std::vector<std::unique_ptr<KAVFDimensionParameter>> job() {
  std::vector<std::unique_ptr<KAVFDimensionParameter>> dims;
  dims.push_back(dimension("Period", KAVFSelect, KAVFDense, 1, {{"2024", {}}}));
  dims.push_back(dimension("Measures", KAVFMeasure, KAVFDense, 2, {{"Sales", {}}}));
  dims.push_back(dimension("Plan", KAVFSelect, KAVFDense, 3, {{"Booked", {}}}));
  dims.push_back(
      dimension("Channel", KAVFSelect, KAVFDense, 4, {{"Web", {}}, {"Shop", {"Outlet"}}}));
  dims.push_back(dimension("Branch", KAVFInclude, KAVFSparse, 5,
                           {{"Eden", {"Bexley", "Mill End"}}, {"Wold", {}}}));
  dims.push_back(dimension("Time", KAVFInclude, KAVFDense, 6, {{"Q1", {}}}));
  dims.push_back(dimension("Product", KAVFInclude, KAVFSparse, 7, {{"Coop", {}}}));
  dims.push_back(dimension("Account", KAVFInclude, KAVFDense, 8, {{"Units", {}}}));
  dims.push_back(dimension("Region", KAVFSelect, KAVFSparse, 9, {}));
  return dims;
}

// Calls the given accessor for indexes 0 to n - 1 through a pointer to member and collects the
// names.
std::vector<std::string> names(const KAVFOlapLevel0Report& r, int32_t n,
                               KAVFDimensionParameter* (KAVFOlapLevel0Report::*get)(int32_t)
                                   const) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < n; ++i) out.push_back((r.*get)(i)->getName().c_str());
  return out;
}

TEST(Level0Report, GroupsAndOrderOfTheDimensions) {
  auto dims = job();
  KAVFOlapLevel0Report report(static_cast<int32_t>(dims.size()));
  for (auto& d : dims) ASSERT_EQ(report.addDimension(d.get()), 0);
  EXPECT_EQ(std::string(report.getMeasureDimension()->getName().c_str()), "Measures");
  // Fixed dimensions are placed latest first, so Plan, added after Period, comes first.
  EXPECT_EQ(
      names(report, report.getNumberOfFixedDimensions(), &KAVFOlapLevel0Report::getFixedDimension),
      (std::vector<std::string>{"Plan", "Period"}));
  // Selected rows latest first, sparse latest first, dense in job order.
  EXPECT_EQ(
      names(report, report.getNumberOfRowDimensions(), &KAVFOlapLevel0Report::getRowDimension),
      (std::vector<std::string>{"Region", "Channel", "Product", "Branch", "Time", "Account"}));
  EXPECT_EQ(report.getNumberOfSelectedDimensions(), 2);
  EXPECT_EQ(report.getNumberOfSparseDimensions(), 2);
  EXPECT_EQ(report.getNumberOfDenseDimensions(), 2);
  EXPECT_EQ(names(report, report.getNumberOfIncludedDimensions(),
                  &KAVFOlapLevel0Report::getIncludedDimension),
            (std::vector<std::string>{"Product", "Branch", "Time", "Account"}));
  // Index 6 equals the row count, the first index out of range.
  EXPECT_EQ(report.getRowDimension(6), nullptr);
  EXPECT_EQ(report.getFixedDimension(-1), nullptr);
}

TEST(Level0Report, ScriptText) {
  auto dims = job();
  KAVFOlapLevel0Report report(static_cast<int32_t>(dims.size()));
  for (auto& d : dims) ASSERT_EQ(report.addDimension(d.get()), 0);
  // Region has no include members and adds no line; Channel lists only "Web" because "Shop" has
  // the non-additive member "Outlet"; Eden gets one AND NOT clause per excluded member.
  const std::string expected =
      "  {tabdelimit}      {supfeed}         {noindentgen}     {rowrepeat}       {decimal "
      "VARIABLE}{supcommas}       {supbrackets}     {supmissing}      {supcolheading}   "
      "{suppageheading}  \n"
      "\"Sales\"\n"
      "\"Booked\"\n"
      "\"2024\"\n"
      "<ROW (\"Region\", \"Channel\", \"Product\", \"Branch\", \"Time\", \"Account\")\n"
      "\"Web\"\n"
      "<LINK ( <IDESCENDANTS ( \"Coop\" ) AND  <DIMBOTTOM ( \"Product\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Eden\" ) AND NOT <IDESCENDANTS ( \"Bexley\" ) AND NOT "
      "<IDESCENDANTS ( \"Mill End\" ) AND  <DIMBOTTOM ( \"Branch\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Wold\" ) AND  <DIMBOTTOM ( \"Branch\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Q1\" ) AND  <DIMBOTTOM ( \"Time\" ))\n"
      "<LINK ( <IDESCENDANTS ( \"Units\" ) AND  <DIMBOTTOM ( \"Account\" ))\n"
      "!";
  EXPECT_EQ(report.getReportScript(), expected);
  // Both calls return the same object, so the script is built once and kept.
  EXPECT_EQ(&report.getReportScript(), &report.getReportScript());
}

TEST(Level0Report, MeasureDimensionMissingOrTwice) {
  // These dimensions outlive each report in the blocks below, which only store pointers to them.
  auto a = dimension("A", KAVFInclude, KAVFDense, 1, {{"a", {}}});
  auto b = dimension("B", KAVFInclude, KAVFDense, 2, {{"b", {}}});
  auto m1 = dimension("M1", KAVFMeasure, KAVFDense, 3, {{"x", {}}});
  auto m2 = dimension("M2", KAVFMeasure, KAVFDense, 4, {{"y", {}}});
  {
    // All non-measure: the last one finds no slot left.
    KAVFOlapLevel0Report report(2);
    EXPECT_EQ(report.addDimension(a.get()), 0);
    // A report for two dimensions leaves one non-measure slot; A takes it, so B finds ivPlaced 1
    // >= 1 and gets 8308 with "measure" as its parameter.
    EXPECT_EQ(report.addDimension(b.get()), -2);
    EXPECT_EQ(KAVFMessage::messageId(), 8308);
    EXPECT_EQ(std::string(KAVFMessage::param(0).c_str()), "measure");
  }
  {
    KAVFOlapLevel0Report report(3);
    EXPECT_EQ(report.addDimension(m1.get()), 0);
    // A second measure is rejected with 8309 even though a non-measure slot is still free.
    EXPECT_EQ(report.addDimension(m2.get()), -2);
    EXPECT_EQ(KAVFMessage::messageId(), 8309);
  }
  {
    // The measure may come last.
    KAVFOlapLevel0Report report(2);
    EXPECT_EQ(report.addDimension(a.get()), 0);
    // M1 goes to slot 0, which stayed free while A took slot 1.
    EXPECT_EQ(report.addDimension(m1.get()), 0);
  }
}

}  // namespace
