// A flat table from file to ranked CSV through the documented commands: siftflat writes the
// example table, scripts/mine.sh imports it, writes the job and runs cubesift.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using varsift::testing::builtProgram;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MineEndToEnd, FlatCsvBecomesRankedDeviations) {
  ScratchDir dir;
  const std::string table = dir.file("shops.csv");
  ASSERT_EQ(runProgram(builtProgram("server/siftflat"), {table}).status, 0);
  const std::vector<std::string> env = {"HOME=" + dir.path(),
                                        "VARSIFT_SERVER_STORE=" + dir.file("store.db"),
                                        "VARSIFT_BUILD_DIR=" VARSIFT_BINARY_DIR};
  auto mine = [&](const std::string& out) {
    return runProgram(
        "/bin/bash",
        {VARSIFT_SOURCE_DIR "/scripts/mine.sh", table, "--dimension", "Time=Year,Quarter,Month",
         "--dimension", "Shop=Region,Town", "--dimension", "Product=Category,Item", "--measure",
         "Revenue", "--measure", "Units", "--out", out, "--limit", "20"},
        dir.path(), env);
  };
  auto r = mine(dir.file("out"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("values of repeated rows were added"), std::string::npos) << r.out;
  const std::vector<std::string> csv = lines(readFile(dir.file("out/deviations.csv")));
  ASSERT_GE(csv.size(), 12u);
  EXPECT_EQ(csv[0], "\"Varsift Version 7.1\"");
  EXPECT_EQ(csv[1],
            "\"Time\" ,\"Shop\" ,\"Product\" ,\"Revenue\" ,\"@Expected\" ,\"@Magnitude\" ,"
            "\"@Bitmap\"");
  // The three planted cells are the top rows, at their most detailed members.
  std::vector<std::string> top(csv.begin() + 2, csv.begin() + 5);
  for (std::string& row : top)
    row = row.substr(0, row.find(" ,", row.find(" ,", row.find(" ,") + 2) + 2));
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"\"2024-10\" ,\"Holbrook\" ,\"Rain jacket\"",
                                           "\"2025-03\" ,\"Ashby\" ,\"Cargo bike\"",
                                           "\"2025-06\" ,\"Wexham\" ,\"Tandem\""}))
      << readFile(dir.file("out/deviations.csv"));
  // A second run replaces the database and gives the same ranking.
  auto again = mine(dir.file("out2"));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(readFile(dir.file("out2/deviations.csv")), readFile(dir.file("out/deviations.csv")));
}

}  // namespace
