// siftcore as a process: parameter, hierarchy and data files in, result file out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "input/input_files_testing.h"
#include "test_support.h"

namespace {

using kernel_testing::dataDesc;
using kernel_testing::dataRecord;
using kernel_testing::hierRecord;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

std::string siftcore() {
  return varsift::testing::builtProgram("kernel/siftcore");
}

// Dimension A: 12 leaves (items 1..12) under groups 101..103; dimension B without a hierarchy
// file: 8 members (items 21..28). One planted cell (A 5, B 23). A larger cube has up to 100
// leaves of A and members 21, 22, ... of B, whose effects repeat every 8 members.
struct CubeFiles {
  ScratchDir dir;
  std::string par;

  explicit CubeFiles(bool zeros = false, int leavesA = 12, int membersB = 8) {
    std::string hier;
    for (int a = 1; a <= leavesA; ++a) hier += hierRecord({a, 101 + (a - 1) % 3});
    writeFile(dir.file("hier_A"), hier);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.05);
    std::string data;
    for (int a = 1; a <= leavesA; ++a) {
      for (int b = 21; b < 21 + membersB; ++b) {
        double z =
            5 + 0.1 * a - 0.2 * ((b - 21) % 8 + 1) + noise(rng) + (a == 5 && b == 23 ? 2.0 : 0.0);
        std::ostringstream v;
        v << (zeros ? 0.0 : std::round(std::expm1(z)));
        data += dataRecord({a, b}, v.str());
      }
    }
    writeFile(dir.file("dat"), data);
    std::string s =
        "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
        "A 1\r\nDefault -1\r\n" +
        dir.file("hier_A") +
        "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n"
        "B 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\n"
        "NumFiles 1\r\n" +
        dataDesc(dir.file("dat"), 2);
    writeFile(dir.file("par"), s);
    par = dir.file("par");
  }
};

TEST(ExceptionsProcessTest, DefaultRunWritesTheResultFileAndProgress) {
  CubeFiles cube;
  auto r = runProgram(siftcore(), {"-par", cube.par, "-space", cube.dir.path() + "/", "-progfile",
                                   cube.dir.file("prog"), "-logfile", cube.dir.file("log")});
  ASSERT_EQ(r.status, 0) << readFile(cube.dir.file("log"));
  EXPECT_EQ(readFile(cube.dir.file("prog")), "8104\n8106\n8108\n");
  std::string result = readFile(cube.dir.path() + "/Exceptions");
  std::istringstream in(result);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "A\tB\tSelf-exception\tMeasure\tExpected-value");
  bool planted = false;
  while (std::getline(in, line)) {
    if (line.rfind("     5\t    23\t", 0) == 0) planted = true;
    EXPECT_EQ(line.find("nan"), std::string::npos);
  }
  EXPECT_TRUE(planted) << result;
  EXPECT_NE(readFile(cube.dir.file("log")).find("Exceptions output stored in: "),
            std::string::npos);
}

// The run's temporary files, the sorted input among them, lie in the space directory: a system
// temporary directory that does not exist does not matter.
TEST(ExceptionsProcessTest, TemporaryFilesStayInTheSpaceDirectory) {
  CubeFiles cube;
  auto r = runProgram(
      siftcore(),
      {"-par", cube.par, "-space", cube.dir.path() + "/", "-logfile", cube.dir.file("log")}, "",
      {"TMPDIR=" + cube.dir.file("no-such-dir")});
  ASSERT_EQ(r.status, 0) << readFile(cube.dir.file("log"));
  EXPECT_NE(readFile(cube.dir.path() + "/Exceptions").find("     5\t    23\t"), std::string::npos);
}

TEST(ExceptionsProcessTest, ResFileNonameAndOptionFailures) {
  CubeFiles cube;
  std::string res = cube.dir.file("res.txt");
  auto r = runProgram(siftcore(), {"-par", cube.par, "-resFile", res, "-noname", "-alg", "single",
                                   "-modelType", "Counts"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string result = readFile(res);
  EXPECT_NE(result.find("\n5\t"), std::string::npos) << result;  // member numbers
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::string text = "";  // in the kernel output as well
  } cases[] = {
      {{"-alg", "timeMulti", "-explain"}, "8200"},
      {{"-alg", "timeSingle", "-model", "1"}, "8200"},
      {{"-modelType", "Counts", "-explain"}, "8216"},
      {{"-alg", "timeMulti"}, "8200"},  // no TimeDim without an "-agg" file
      {{"-modelType", "Counts", "-robust", "-maxIter", "2"}, "8200", "-robust cannot fit"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-par", cube.par,    "-resFile",
                                  res,    "-progfile", cube.dir.file("p2")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = runProgram(siftcore(), args);
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.out.find("Error Number :" + c.id), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(c.text), std::string::npos) << f.out;
  }
}

TEST(ExceptionsProcessTest, VarAndSummaryFromTheCommandLine) {
  CubeFiles cube;
  std::string plain = cube.dir.file("plain.txt"), var = cube.dir.file("var.txt"),
              ess = cube.dir.file("ess.txt");
  ASSERT_EQ(runProgram(siftcore(), {"-par", cube.par, "-resFile", plain}).status, 0);
  auto r = runProgram(siftcore(), {"-par", cube.par, "-resFile", var, "-var"});
  ASSERT_EQ(r.status, 0) << r.out;
  // "-var" only drops lines; the planted cell stands far above its context.
  std::istringstream in(readFile(var));
  const std::string all = readFile(plain);
  std::string line;
  bool planted = false;
  while (std::getline(in, line)) {
    EXPECT_NE(all.find(line + "\n"), std::string::npos) << line;
    if (line.rfind("     5\t    23\t", 0) == 0) planted = true;
  }
  EXPECT_TRUE(planted) << readFile(var);
  r = runProgram(siftcore(), {"-par", cube.par, "-resFile", ess, "-summary", "-ess"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(readFile(ess).find("\tIn-exception\n"), std::string::npos);
}

TEST(ExceptionsProcessTest, AllZeroMeasuresFinishWithoutNaN) {
  CubeFiles cube(true);
  std::string res = cube.dir.file("res.txt");
  for (const char* type : {"Log_normal", "Normal", "Counts"}) {
    auto r = runProgram(siftcore(), {"-par", cube.par, "-resFile", res, "-modelType", type});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string result = readFile(res);
    EXPECT_EQ(result.find("nan"), std::string::npos) << type << result;
  }
}

// Nodes computed side by side, parents read ahead and sorts cut into parts: the result files
// and the kernel output (less the command line and the timings) are the same for every thread
// count and budget, for the aggregates, the detection and the "-var" pass. A cube of 24000
// cells, whose sorts spill under the smaller budget.
TEST(ExceptionsProcessTest, ResultsAreTheSameForEveryThreadCountAndBudget) {
  CubeFiles cube(false, 100, 240);
  auto logText = [&](const std::string& file) {
    std::istringstream in(readFile(file));
    std::string kept, line;
    while (std::getline(in, line)) {
      if (line.rfind("Command Line:", 0) == 0 || line.find(" sec. ") != std::string::npos) {
        continue;
      }
      kept += line + "\n";
    }
    return kept;
  };
  const std::vector<std::vector<std::string>> runs = {{"-alg", "aggs"}, {}, {"-var"}};
  for (const auto& run : runs) {
    std::string firstResult, firstLog;
    for (const char* mem : {"1", "16"}) {
      for (const char* threads : {"1", "2", "3"}) {
        SCOPED_TRACE((run.empty() ? std::string("detection") : run.back()) + " -mem " + mem +
                     " -threads " + threads);
        std::vector<std::string> args{"-par",     cube.par,
                                      "-resFile", cube.dir.file("res"),
                                      "-logfile", cube.dir.file("log"),
                                      "-mem",     mem,
                                      "-threads", threads};
        args.insert(args.end(), run.begin(), run.end());
        std::remove(cube.dir.file("log").c_str());
        auto r = runProgram(siftcore(), args);
        ASSERT_EQ(r.status, 0) << readFile(cube.dir.file("log"));
        const std::string result = readFile(cube.dir.file("res"));
        const std::string log = logText(cube.dir.file("log"));
        if (firstResult.empty()) {
          firstResult = result;
          firstLog = log;
          EXPECT_GT(result.size(), 1000u);
        } else {
          EXPECT_TRUE(result == firstResult);
          EXPECT_EQ(log, firstLog);
        }
      }
    }
  }
}

}  // namespace
