#include "findings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "parameter.h"
#include "test_support.h"

namespace {

KAVFDeviation row(std::vector<const char*> names, double score, double value, double expected) {
  KAVFDeviation d(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    d.names[i] = names[i];
    d.flags[i] = 1;
  }
  d.score = score;
  d.value = value;
  d.expected = expected;
  return d;
}

// The driver's rows go through the grouping with their members' paths (a member the lookup does
// not know and a filled-in dimension member stand for themselves and for "all"), and each
// finding lists its root first, then its folded rows with the rank of the row that explains
// them.
TEST(FindingsFile, RowsGroupedByFindingWithRanksAndLinks) {
  KAVFDimensionParameter time{"Time", KAVFInclude, KAVFDense, 1};
  KAVFDimensionParameter shop{"Shop", KAVFInclude, KAVFSparse, 2};
  KAVFDimensionParameter measure{"Measures", KAVFMeasure, KAVFDense, 3};
  time.setMember("Time");
  shop.setMember("Shop");
  measure.setMember("Sales");
  KAVFResultTable table(10, {&time, &shop}, &measure);
  KAVFDeviation all = row({"Q2", "Shop"}, 6, 1500, 1000);
  all.flags[1] = 0;  // aggregated over Shop: filled in with the dimension's member
  table.insert(all);
  table.insert(row({"Apr", "North \"A\""}, 9, 600, 100));
  table.insert(row({"May", "North \"A\""}, 4, 80, 120));
  table.insert(row({"Jun", "Kiosk"}, 3, 300, 100));
  const std::map<std::string, std::vector<std::string>> paths = {
      {"Q2", {"Q2"}}, {"Apr", {"Q2", "Apr"}}, {"May", {"Q2", "May"}}, {"Jun", {"Q2", "Jun"}}};
  std::vector<std::string> asked;
  auto path = [&](const KAVString& name) {
    asked.push_back(name.c_str());
    auto it = paths.find(name.c_str());
    return it == paths.end() ? std::vector<std::string>{name.c_str()} : it->second;
  };
  std::ostringstream out;
  ASSERT_TRUE(KAVFWriteFindings(out, table, path));
  EXPECT_EQ(out.str(),
            "finding,rows,link,rank,via,\"Time\",\"Shop\",\"Sales\",\"@Expected\",\"@Magnitude\","
            "\"@Sentence\"\n"
            "1,3,root,1,1,\"Apr\",\"North \"\"A\"\"\",600,100,9,\"Apr, North \"\"A\"\": 600 "
            "against 100 expected (x6).\"\n"
            "1,3,coarser,2,1,\"Q2\",\"Shop\",1500,1000,6,\n"
            "1,3,sibling,3,1,\"May\",\"North \"\"A\"\"\",80,120,4,\n"
            "2,1,root,4,4,\"Jun\",\"Kiosk\",300,100,3,\"Jun, Kiosk: 300 against 100 expected "
            "(x3).\"\n");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Shop"), 0);  // filled in: never looked up
}

TEST(FindingsFile, NameBesideTheResult) {
  EXPECT_EQ(KAVFFindingsFileName("out/deviations.csv"), "out/deviations.findings.csv");
  EXPECT_EQ(KAVFFindingsFileName("result"), "result.findings.csv");
  EXPECT_EQ(KAVFFindingsFileName(".csv"), ".findings.csv");
}

}  // namespace
