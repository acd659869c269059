// "siftcore -alg aggs" as a real process on files in the driver's layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "input/input_files_testing.h"
#include "test_support.h"

using kernel_testing::dataDesc;
using kernel_testing::dataRecord;
using kernel_testing::hierDesc;
using kernel_testing::hierRecord;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

// Dimension "1" has leaves 11, 12 under group 21 and leaf 13 under group 22; dimension "2" has
// no hierarchy file (its members come from the data).
class AggsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("hier"),
              hierRecord({11, 21}) + hierRecord({12, 21}) + hierRecord({13, 22}));
    writeFile(dir_.file("dat"), dataRecord({11, 5}, "1.5") + dataRecord({12, 5}, "2") +
                                    dataRecord({13, 6}, "4") + dataRecord({11, 6}, "10"));
    writeFile(dir_.file("par"),
              "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
              "1 1\r\nDefault -1\r\n" +
                  hierDesc(dir_.file("hier"), 2) +
                  "\r\n2 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\n"
                  "asciiData\r\nNumFiles 1\r\n" +
                  dataDesc(dir_.file("dat"), 2));
  }

  varsift::testing::RunResult run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-par",   dir_.file("par"),  "-alg", "aggs",
                                     "-space", dir_.path() + "/", "-mem", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(varsift::testing::builtProgram("kernel/siftcore"), args);
  }

  ScratchDir dir_;
};

TEST_F(AggsProcessTest, EveryGroupByOfTheCube) {
  auto r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(dir_.file("Exceptions")),
            "GroupBy\t1\t2\tsum\n"
            "0,0\tALL\tALL\t17.5\n"
            "1,0\t    21\tALL\t13.5\n"
            "1,0\t    22\tALL\t4\n"
            "0,1\tALL\t     5\t3.5\n"
            "0,1\tALL\t     6\t14\n"
            "2,0\t    11\tALL\t11.5\n"
            "2,0\t    12\tALL\t2\n"
            "2,0\t    13\tALL\t4\n"
            "1,1\t    21\t     5\t3.5\n"
            "1,1\t    21\t     6\t10\n"
            "1,1\t    22\t     6\t4\n"
            "2,1\t    11\t     5\t1.5\n"
            "2,1\t    11\t     6\t10\n"
            "2,1\t    12\t     5\t2\n"
            "2,1\t    13\t     6\t4\n");
  EXPECT_NE(r.out.find("Literal L NumStrings: 1\n"), std::string::npos);
  // Only the output is left in the space directory.
  EXPECT_EQ(varsift::testing::listDir(dir_.path()),
            (std::vector<std::string>{"Exceptions", "dat", "hier", "par"}));
}

TEST_F(AggsProcessTest, FirstAggFileAndErrors) {
  writeFile(dir_.file("agg"), "CubeBy 1 Dims 2 NumAggs 2 sum Inputs 1 Fields x 3 num Inputs 0\n");
  writeFile(dir_.file("bad.agg"), "CubeBy 1 Dims 2 NumAggs 1 total Inputs 0\n");
  auto r = run({"-first", "-agg", dir_.file("agg"), "-resFile", dir_.file("out")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(dir_.file("out")),
            "GroupBy\t2\tsum\tnum\n"
            "1\t     5\t3.5\t1\n"
            "1\t     6\t14\t1\n");
  EXPECT_NE(r.out.find("Aggregation Information \nCubeByFields 1  1:2   \n"), std::string::npos);

  r = run({"-agg", dir_.file("bad.agg"), "-errfile", dir_.file("err.xml")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(readFile(dir_.file("err.xml")).find("Unknown aggregation type total"),
            std::string::npos);
}

// "-agg" files that cannot give the run's values end it with 8200 and leave nothing in the space
// directory: a function that keeps no state, an input that reads one, functions that leave no
// room for a fitted cell, no cube-by dimension, an input field that is no field number.
TEST_F(AggsProcessTest, AggFilesWithoutValuesAreRefused) {
  struct Case {
    const char* agg;
    const char* alg;
    const char* message;
  } cases[] = {
      {"CubeBy 2 Dims 1 2 NumAggs 1 defunc Inputs 0\n", "aggs", "keeps no value to write"},
      {"CubeBy 2 Dims 1 2 NumAggs 2 defunc Inputs 0 defunc Inputs 0\n", "multi",
       "keep fewer values than a fitted cell has"},
      {"CubeBy 2 Dims 1 2 NumAggs 2 sum Inputs 1 Fields x 3 num Inputs 0\n", "multi",
       "keep fewer values than a fitted cell has"},
      {"CubeBy 1 Dims 1 NumAggs 2 defunc Inputs 0 sum Inputs 1 Fields x 4\n", "aggs",
       "names a function that keeps no value"},
      {"", "aggs", "no cube-by dimension"},
      {"CubeBy 0 NumAggs 1 sum Inputs 1 Fields x 3\n", "aggs", "no cube-by dimension"},
      {"CubeBy 2 Dims 1 2 NumAggs 1 sum Inputs 1 Fields X 0\n", "aggs",
       "input field 0 of sum is not a field number"},
      {"CubeBy 2 Dims 1 2 NumAggs 1 sum Inputs 1 Fields X -99\n", "aggs",
       "input field -99 of sum is not a field number"},
      {"CubeBy 2 Dims 1 2 NumAggs 2 sum Inputs 1 Fields X 3 avg Inputs 1 Fields Log none\n", "aggs",
       "input field none of avg is not a field number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agg);
    writeFile(dir_.file("agg"), c.agg);
    auto r = run({"-agg", dir_.file("agg"), "-alg", c.alg, "-errfile", dir_.file("err.xml")});
    EXPECT_EQ(r.status, 255) << r.out;
    std::string err = readFile(dir_.file("err.xml"));
    EXPECT_NE(err.find("8200"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    std::filesystem::remove(dir_.file("err.xml"));
    EXPECT_EQ(varsift::testing::listDir(dir_.path()),
              (std::vector<std::string>{"agg", "dat", "hier", "par"}));
  }
}

// The benchmark generator's two hierarchy shapes: three levels under one top member, which the
// kernel counts as a level of its own (five levels per dimension counting "All"), or the three
// levels directly under "All" (four). The first level of each dimension holds the top member in
// the one shape and the two members of the first fan-out in the other; the leaves are the
// fourth or the third level.
TEST(GeneratedCubeTest, TopMemberIsALevelOfItsOwn) {
  const std::string gencube = varsift::testing::builtProgram("bench/kernel/gencube");
  if (access(gencube.c_str(), X_OK) != 0) GTEST_SKIP() << "gencube is not built";
  struct Case {
    const char* topMember;
    size_t groupBys;
    size_t firstLevelCells;
    const char* leaves;  // the group-by of the leaves, which holds every generated cell
  } cases[] = {{"yes", 625, 1, "4,4,4,4"}, {"no", 256, 2, "3,3,3,3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topMember);
    ScratchDir dir;
    auto g = runProgram(gencube, {"--dir", dir.path(), "--name", "g", "--cells", "600", "--fanouts",
                                  "2x2x3,2x2x3,2x2x3,2x2x3", "--top-member", c.topMember});
    ASSERT_EQ(g.status, 0) << g.err;
    auto r = runProgram(varsift::testing::builtProgram("kernel/siftcore"),
                        {"-par", dir.file("par_g"), "-alg", "aggs", "-space", dir.path() + "/",
                         "-resFile", dir.file("aggs"), "-logfile", dir.file("log")});
    ASSERT_EQ(r.status, 0) << readFile(dir.file("log"));
    std::map<std::string, size_t> cellsPerGroupBy;
    std::istringstream text(readFile(dir.file("aggs")));
    std::string line;
    std::getline(text, line);  // header
    while (std::getline(text, line)) ++cellsPerGroupBy[line.substr(0, line.find('\t'))];
    EXPECT_EQ(cellsPerGroupBy.size(), c.groupBys);
    EXPECT_EQ(cellsPerGroupBy["1,0,0,0"], c.firstLevelCells);
    EXPECT_EQ(cellsPerGroupBy["0,0,0,0"], 1u);
    EXPECT_EQ(cellsPerGroupBy[c.leaves], 600u);
  }
}

}  // namespace
