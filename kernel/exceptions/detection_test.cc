#include "exceptions/detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "exceptions/exceptions_run.h"
#include "exceptions/result_file.h"
#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "model/fit_testing.h"
#include "test_support.h"

using namespace fittest;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return f;
    start = tab + 1;
  }
}

int raisedId(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const KAVFException&) {
    if (text) *text = KAVFException::getParam(0) ? KAVFException::getParam(0) : "";
    return KAVFException::getId();
  }
  return 0;
}

TEST(ExceptionOptionsTest, CombinationsOfAlgorithmExplanationsAndModel) {
  struct Case {
    int32_t alg;
    bool explain;
    std::string model, modelType;
    int functions;
    int32_t result;  // the algorithm, or -id of the failure
    std::string text;
  } cases[] = {
      {ALG_MULTI, false, "", "", 2, ALG_MULTI, ""},
      {ALG_MULTI, true, "", "", 2, ALG_SINGLE, ""},
      {ALG_SINGLE, false, "1:2", "", 2, ALG_MULTI, ""},
      {ALG_TIME_SINGLE, true, "", "", 2, -msg::kInternal,
       "ExceptionsRW: Cannot use explanations with time series regression"},
      {ALG_TIME_MULTI, false, "1", "", 2, -msg::kInternal,
       "ExceptionsRW: Cannot use model selection with time series regression "},
      {ALG_SINGLE, true, "1", "", 2, -msg::kInternal,
       "ExceptionsRW: Explanations with model selection not implemented: use only one of the "
       "options at a time"},
      {ALG_MULTI, true, "1", "", 2, -msg::kInternal,
       "ExceptionsRW: Explanations with model selection not implemented: use only one of the "
       "options at a time"},
      {ALG_MULTI, false, "", "", 1, -msg::kInternal,
       "ExceptionsRW: less than two aggregation function"},
      {ALG_MULTI, true, "", "Counts", 2, -msg::kCountsWithExplanations, ""},
      {ALG_MULTI, false, "", "Counts", 2, ALG_MULTI, ""},
  };
  for (const Case& c : cases) {
    KernelOptions o;
    o.explain = c.explain;
    o.model = c.model;
    o.modelType = c.modelType;
    int32_t alg = 0;
    std::string text;
    int id = raisedId([&] { alg = checkExceptionOptions(o, c.alg, c.functions); }, &text);
    if (c.result < 0) {
      EXPECT_EQ(id, -c.result) << c.alg << c.model;
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(id, 0) << text;
      EXPECT_EQ(alg, c.result);
    }
  }
  EXPECT_EQ(modelCodeFor("Counts"), MODEL_COUNTS);
  EXPECT_EQ(modelCodeFor("Normal"), MODEL_NORMAL);
  EXPECT_EQ(modelCodeFor("counts"), MODEL_LOG_NORMAL);  // exact comparison
  EXPECT_EQ(modelCodeFor(""), MODEL_LOG_NORMAL);
}

TEST(BatchOutTest, FileNameRulesAndOpenFailure) {
  EXPECT_EQ(resultFileName("r.txt", "/space/"), "r.txt");
  EXPECT_EQ(resultFileName("", "/space/"), "/space/Exceptions");
  EXPECT_EQ(resultFileName("", "/space"), "/spaceExceptions");
  EXPECT_EQ(resultFileName("", ""), "Exceptions");
  std::ostringstream out;
  std::string text;
  EXPECT_EQ(raisedId([&] { BatchOut b("/nonexistent-dir/x/Exceptions", {"A"}, out); }, &text),
            msg::kInternal);
  EXPECT_EQ(text, "BatchOut: open file");
  EXPECT_NE(out.str().find("Can not open file /nonexistent-dir/x/Exceptions"), std::string::npos);
}

TEST(BatchOutTest, LimitRefusesLowLevelsAndOtherLevelsPastTheLimit) {
  ScratchDir dir;
  std::ostringstream out;
  BatchOut b(dir.file("E"), {"A"}, out);
  b.prepareNode("L0", 100);
  EXPECT_EQ(b.limit(), 10);
  std::string m = "x";
  std::vector<const std::string*> cols{&m};
  EXPECT_FALSE(b.write(cols, 3, false));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.write(cols, 5, false));
  EXPECT_TRUE(b.write(cols, 5, false));   // same level as the last line
  EXPECT_FALSE(b.write(cols, 4, false));  // limit reached
  EXPECT_TRUE(b.write(cols, 2, true));
  b.prepareNode("L0", 20000);
  EXPECT_EQ(b.limit(), 20);
}

struct RunOutput {
  std::string result;
  std::string log;
};

// Runs detection on the records and returns the result file and the kernel output.
RunOutput detect(const std::vector<TestDim>& dims, std::vector<Record> records,
                 KernelOptions options, int32_t alg = ALG_MULTI, ScratchDir* keepDir = nullptr,
                 int64_t mem = 64 << 20) {
  ScratchDir own;
  ScratchDir& dir = keepDir ? *keepDir : own;
  std::ostringstream log;
  TestCube cube(dims, std::move(records));
  SetAggInfo("", cube.shape(), log);
  options.memBytes = mem;
  RunContext ctx{cube, dir.path() + "/", mem, log, {}};
  try {
    runExceptionDetection(ctx, options, alg);
  } catch (...) {
    KAVFTemp::removeAll();
    throw;
  }
  KAVFTemp::removeAll();
  RunOutput r;
  r.log = log.str();
  std::string name = resultFileName(options.resFile, ctx.spaceDir);
  if (varsift::testing::fileExists(name)) r.result = readFile(name);
  return r;
}

std::vector<TestDim> threeDims(uint32_t a, uint32_t b, uint32_t c) {
  return {flatDim("A", a), flatDim("B", b), flatDim("C", c)};
}

// A three-way cube of additive log effects with small noise and planted deviations.
std::vector<Record> plantedCube(const std::vector<std::array<uint32_t, 3>>& planted, double noiseSd,
                                uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noiseSd);
  std::uniform_real_distribution<double> eff(-1, 1);
  std::vector<double> ea(20), eb(15), ec(10);
  for (auto* v : {&ea, &eb, &ec})
    for (double& x : *v) x = eff(rng);
  std::vector<Record> out;
  for (uint32_t i = 0; i < 20; ++i)
    for (uint32_t j = 0; j < 15; ++j)
      for (uint32_t k = 0; k < 10; ++k) {
        double z = 6 + ea[i] + eb[j] + ec[k] + noise(rng);
        for (const auto& p : planted) {
          if (p[0] == i && p[1] == j && p[2] == k) z += 2.5;
        }
        out.push_back({{i + 1, j + 1, k + 1}, static_cast<float>(std::round(std::expm1(z)))});
      }
  return out;
}

TEST(ExceptionDetectionTest, PlantedDeviationsAreReportedWithHighLevels) {
  std::vector<std::array<uint32_t, 3>> planted{{3, 4, 5}, {10, 0, 9}, {19, 14, 0}};
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    RunOutput r = detect(threeDims(20, 15, 10), plantedCube(planted, 0.1, 4), KernelOptions{},
                         ALG_MULTI, nullptr, mem);
    auto lines = splitLines(r.result);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "A\tB\tC\tSelf-exception\tMeasure\tExpected-value");
    int found = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto f = splitTabs(lines[i]);
      ASSERT_EQ(f.size(), 6u) << lines[i];
      if (f[0].empty() || f[1].empty() || f[2].empty()) continue;  // coarser nodes
      for (const auto& p : planted) {
        if (f[0] == "d0m" + std::to_string(p[0] + 1) && f[1] == "d1m" + std::to_string(p[1] + 1) &&
            f[2] == "d2m" + std::to_string(p[2] + 1)) {
          ++found;
          EXPECT_GE(std::stoi(f[3]), 10) << lines[i];
          // The expected value is far below the measure (about e^-2.5 of it).
          EXPECT_LT(std::stod(f[5]), std::stod(f[4]) * 0.2) << lines[i];
        }
      }
    }
    EXPECT_EQ(found, 3);
    EXPECT_NE(r.log.find("Exceptions output stored in: "), std::string::npos);
  }
}

TEST(ExceptionDetectionTest, PureNoiseReportsAboutTheRequestedFraction) {
  KernelOptions o;
  o.thresPercent = 0.005f;
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0, 0.3);
  std::vector<Record> recs;
  for (uint32_t i = 1; i <= 40; ++i)
    for (uint32_t j = 1; j <= 30; ++j)
      for (uint32_t k = 1; k <= 20; ++k)
        recs.push_back({{i, j, k}, static_cast<float>(std::expm1(5 + noise(rng)))});
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    RunOutput r = detect(threeDims(40, 30, 20), recs, o, ALG_MULTI, nullptr, mem);
    int detailedLines = 0;
    for (const auto& line : splitLines(r.result)) {
      auto f = splitTabs(line);
      if (f.size() == 6 && !f[0].empty() && !f[1].empty() && !f[2].empty()) ++detailedLines;
    }
    const double cells = 40 * 30 * 20;
    EXPECT_GT(detailedLines, 0.4 * 0.005 * cells);
    EXPECT_LT(detailedLines, 2.0 * 0.005 * cells);
  }
}

TEST(ExceptionDetectionTest, LinesOrderedByNodeThenLevelWithEmptyColumnsForAggregates) {
  KernelOptions o;
  o.thres = 1.0f;  // many lines, coarse nodes included
  RunOutput r = detect(threeDims(20, 15, 10), plantedCube({{1, 1, 1}}, 0.3, 5), o);
  auto lines = splitLines(r.result);
  ASSERT_GT(lines.size(), 10u);
  int prevPairs = -1, prevLevel = 0;
  std::string prevNode;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = splitTabs(lines[i]);
    ASSERT_EQ(f.size(), 6u);
    std::string node;
    int pairs = 0;
    for (int d = 0; d < 3; ++d) {
      node += f[d].empty() ? '-' : '+';
      pairs += !f[d].empty();
    }
    int level = std::stoi(f[3]);
    EXPECT_GE(level, 2);
    EXPECT_GE(pairs, prevPairs);  // coarser nodes first
    if (node == prevNode) {
      EXPECT_LE(level, prevLevel);
    }
    prevPairs = pairs;
    prevLevel = level;
    prevNode = node;
  }
}

TEST(ExceptionDetectionTest, NonameWritesMemberNumbersAndScaleWritesTheScore) {
  KernelOptions o;
  o.names = false;
  o.scale = true;
  RunOutput r = detect(threeDims(20, 15, 10), plantedCube({{3, 4, 5}}, 0.1, 4), o);
  auto lines = splitLines(r.result);
  ASSERT_GE(lines.size(), 2u);
  bool seen = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = splitTabs(lines[i]);
    if (f[0] == "4" && f[1] == "5" && f[2] == "6") {
      seen = true;
      EXPECT_NE(f[3].find('.'), std::string::npos);  // a float score, not an integer level
    }
  }
  EXPECT_TRUE(seen);
}

TEST(ExceptionDetectionTest, CountsWriteTheFittedExpectedCount) {
  // Independent rows and columns except one cell.
  std::vector<Record> recs;
  for (uint32_t i = 1; i <= 6; ++i)
    for (uint32_t j = 1; j <= 6; ++j) recs.push_back({{i, j}, static_cast<float>(10 * i * j)});
  recs[7].value += 300;  // cell (2, 2)
  double row = 0, col = 0, total = 0;
  for (const auto& rec : recs) {
    total += rec.value;
    if (rec.members[0] == 2) row += rec.value;
    if (rec.members[1] == 2) col += rec.value;
  }
  KernelOptions o;
  o.modelType = "Counts";
  RunOutput r = detect({flatDim("A", 6), flatDim("B", 6)}, recs, o);
  bool seen = false;
  for (const auto& line : splitLines(r.result)) {
    auto f = splitTabs(line);
    if (f.size() == 5 && f[0] == "d0m2" && f[1] == "d1m2") {
      seen = true;
      EXPECT_EQ(f[3], "340");
      EXPECT_NEAR(std::stod(f[4]), row * col / total, 0.01 * row * col / total);
    }
  }
  EXPECT_TRUE(seen) << r.result;
}

TEST(ExceptionDetectionTest, PerNodeFilesAndEssFormat) {
  auto recs = plantedCube({{3, 4, 5}}, 0.1, 4);
  {
    ScratchDir dir;
    KernelOptions o;
    o.batch = false;
    detect(threeDims(20, 15, 10), recs, o, ALG_MULTI, &dir);
    EXPECT_FALSE(varsift::testing::fileExists(dir.file("Exceptions")));
    // The detailed node's file holds the planted cell with the members in literal order.
    std::string detailed = readFile(dir.file("L012"));
    EXPECT_EQ(detailed.find("d0m4\td1m5\td2m6\t"), 0u) << detailed;
  }
  {
    KernelOptions o;
    o.ess = true;
    RunOutput r = detect(threeDims(20, 15, 10), recs, o);
    auto lines = splitLines(r.result);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "#varsift-ess 1");
    EXPECT_EQ(lines[1], "A\tB\tC\tNode\tSelf-exception\tScore\tMeasure\tExpected-value");
    for (size_t i = 2; i < lines.size(); ++i) {
      auto f = splitTabs(lines[i]);
      ASSERT_EQ(f.size(), 8u);
      for (int d = 0; d < 3; ++d) EXPECT_FALSE(f[d].empty());  // "ALL" for aggregates
    }
  }
}

TEST(ExceptionDetectionTest, DegenerateCubesFinishWithoutNaN) {
  struct Case {
    const char* name;
    std::vector<TestDim> dims;
    std::vector<Record> records;
    std::string modelType;
  };
  std::vector<Record> zeros, negatives, mixed;
  for (uint32_t i = 1; i <= 5; ++i)
    for (uint32_t j = 1; j <= 4; ++j) {
      zeros.push_back({{i, j}, 0});
      negatives.push_back({{i, j}, -static_cast<float>(i * j)});
      mixed.push_back({{i, j}, (i + j) % 3 == 0 ? -50.0f : static_cast<float>(i * j * 7)});
    }
  std::vector<Case> cases = {
      {"single cell", {flatDim("A", 1), flatDim("B", 1)}, {{{1, 1}, 5}}, ""},
      {"single dimension", {flatDim("A", 30, {3})}, {}, ""},
      {"all zero", {flatDim("A", 5), flatDim("B", 4)}, zeros, ""},
      {"all zero counts", {flatDim("A", 5), flatDim("B", 4)}, zeros, "Counts"},
      {"negative", {flatDim("A", 5), flatDim("B", 4)}, negatives, ""},
      {"negative counts", {flatDim("A", 5), flatDim("B", 4)}, negatives, "Counts"},
      {"mixed normal", {flatDim("A", 5), flatDim("B", 4)}, mixed, "Normal"},
      {"empty", {flatDim("A", 5), flatDim("B", 4)}, {}, ""},
  };
  for (uint32_t i = 1; i <= 30; ++i) {
    cases[1].records.push_back({{i}, static_cast<float>(i == 7 ? 5000 : 10 + i % 4)});
  }
  for (const Case& c : cases) {
    KernelOptions o;
    o.modelType = c.modelType;
    o.thres = 0.5f;  // many lines
    RunOutput r;
    EXPECT_EQ(raisedId([&] { r = detect(c.dims, c.records, o); }), 0) << c.name;
    EXPECT_EQ(r.result.find("nan"), std::string::npos) << c.name << '\n' << r.result;
    EXPECT_EQ(r.result.find("inf"), std::string::npos) << c.name << '\n' << r.result;
    EXPECT_FALSE(r.result.empty()) << c.name;  // at least the header
  }
}

// Real data: whole zero slices (pairs (A, B) never filled, a member of C never filled), a zero
// and a negative cell, with planted deviations. Every model and pass finishes without a
// non-finite value in the result, still reports the planted cells, and says on the kernel output
// how many cells it left out exactly when the model has no score for some (the normal model
// for measures of 0 and below); "-debug m" names those cells.
TEST(ExceptionDetectionTest, ZeroSlicesAndNegativesNeverRemoveResultsSilently) {
  const std::vector<std::array<uint32_t, 3>> planted{{3, 4, 5}, {10, 0, 8}, {19, 14, 0}};
  // Little noise, so that the counts are not overdispersed and the automatic model fits them.
  auto recs = plantedCube(planted, 0.02, 4);
  int zeroCells = 0;
  for (Record& r : recs) {
    const uint32_t i = r.members[0] - 1, j = r.members[1] - 1, k = r.members[2] - 1;
    if ((j == 1 && i < 5) || k == 9 || (i == 0 && j == 0 && k == 0)) r.value = 0;
    if (i == 1 && j == 2 && k == 3) r.value = -40;
    if (r.value <= 0) ++zeroCells;
  }
  struct Case {
    std::string modelType, model;
    bool var, summary, explain;
    int leftOut;   // cells the run reports as left out
    bool planted;  // the planted cells are reported
  } cases[] = {
      {"", "", false, false, false, 0, true},
      {"", "", true, false, false, 0, true},
      {"", "", false, true, false, 0, true},
      {"", "", false, false, true, 0, true},
      {"", "auto", false, false, false, 0, true},
      {"Normal", "", false, false, false, zeroCells, true},
      {"Normal", "", true, true, false, zeroCells, true},
      {"Normal", "", false, false, true, zeroCells, true},
      {"Counts", "", false, false, false, 0, true},
      {"Counts", "", true, true, false, 0, true},
      // The planted cells make the deviance of counts too large for any model to be chosen.
      {"Counts", "auto", false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modelType + " " + c.model + (c.var ? " var" : "") +
                 (c.summary ? " summary" : "") + (c.explain ? " explain" : ""));
    KernelOptions o;
    o.modelType = c.modelType;
    o.model = c.model;
    o.var = c.var;
    o.summary = c.summary;
    o.ess = c.summary;
    o.explain = o.textExplain = c.explain;
    o.maxIter = 3;
    o.debug = "m";
    ScratchDir dir;
    std::ostringstream log;
    TestCube cube(threeDims(20, 15, 10), recs);
    SetAggInfo("", cube.shape(), log);
    o.memBytes = 64 << 20;
    varsift::setMessageStream(&log);
    const int id = raisedId([&] { ExceptionsRW(cube, o, dir.path() + "/", log, ALG_MULTI); });
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
    ASSERT_EQ(id, 0) << log.str();
    const std::string result = readFile(resultFileName("", dir.path() + "/"));
    EXPECT_EQ(result.find("nan"), std::string::npos);
    EXPECT_EQ(result.find("inf"), std::string::npos);
    int found = 0;
    for (const auto& line : splitLines(result)) {
      for (const auto& p : planted) {
        std::string cell = "d0m" + std::to_string(p[0] + 1) + "\td1m" + std::to_string(p[1] + 1) +
                           "\td2m" + std::to_string(p[2] + 1) + "\t";
        if (line.find(cell) != std::string::npos) ++found;
      }
    }
    EXPECT_EQ(found, c.planted ? 3 : 0) << result;
    const std::string out = log.str();
    EXPECT_EQ(out.find("nan"), std::string::npos);  // no deviance, scale or score in the trace
    const size_t warn = out.find("Warning: ");
    if (c.leftOut == 0) {
      EXPECT_EQ(warn, std::string::npos) << out.substr(warn == std::string::npos ? 0 : warn, 200);
      EXPECT_EQ(out.find("No score: "), std::string::npos);
    } else {
      EXPECT_NE(out.find("Literal L012: " + std::to_string(c.leftOut) +
                         " cells without a defined score left out\n"),
                std::string::npos)
          << out;
      EXPECT_NE(warn, std::string::npos);
      EXPECT_NE(out.find("No score: L012 2 3 4 r "), std::string::npos);  // the negative cell
    }
  }
}

TEST(ExceptionDetectionTest, ModelTraceAndTermList) {
  KernelOptions o;
  o.debug = "m";
  o.model = "3,1:2";
  std::vector<Record> recs;
  for (uint32_t i = 1; i <= 4; ++i)
    for (uint32_t j = 1; j <= 3; ++j)
      for (uint32_t k = 1; k <= 3; ++k) recs.push_back({{i, j, k}, static_cast<float>(i + j * k)});
  RunOutput r = detect(threeDims(4, 3, 3), recs, o);
  EXPECT_NE(r.log.find("Model contains L2 L01 \n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(" Scale "), std::string::npos);
  EXPECT_NE(r.log.find(" Thres "), std::string::npos);
}

}  // namespace

namespace {

TEST(ExceptionDetectionTest, VarDropsExceptionsNotAboveTheirContextAndSummaryAddsInExceptions) {
  const auto recs = plantedCube({{3, 4, 5}, {10, 0, 9}}, 0.2, 6);
  KernelOptions plain;
  plain.thres = 1.0f;  // many low levels
  const RunOutput base = detect(threeDims(20, 15, 10), recs, plain);
  KernelOptions var = plain;
  var.var = true;
  const RunOutput withVar = detect(threeDims(20, 15, 10), recs, var);
  const auto baseLines = splitLines(base.result);
  const std::set<std::string> all(baseLines.begin(), baseLines.end());
  size_t lowInBase = 0;
  for (const auto& line : baseLines) {
    auto f = splitTabs(line);
    if (f.size() == 6 && f[3] != "Self-exception" && std::stoi(f[3]) <= 3) ++lowInBase;
  }
  ASSERT_GT(lowInBase, 0u);
  int planted = 0;
  const auto varLines = splitLines(withVar.result);
  ASSERT_LT(varLines.size(), baseLines.size());
  for (size_t i = 1; i < varLines.size(); ++i) {
    EXPECT_EQ(all.count(varLines[i]), 1u) << varLines[i];  // only lines are dropped
    auto f = splitTabs(varLines[i]);
    EXPECT_GT(std::stoi(f[3]), 3) << varLines[i];
    if (f[0] == "d0m4" && f[1] == "d1m5" && f[2] == "d2m6") ++planted;
    if (f[0] == "d0m11" && f[1] == "d1m1" && f[2] == "d2m10") ++planted;
  }
  EXPECT_EQ(planted, 2);

  // "-summary" leaves the result file as it is and adds the in-exception to "-ess" lines.
  KernelOptions summary = plain;
  summary.summary = true;
  EXPECT_EQ(detect(threeDims(20, 15, 10), recs, summary).result, base.result);
  summary.ess = true;
  auto essLines = splitLines(detect(threeDims(20, 15, 10), recs, summary).result);
  ASSERT_GT(essLines.size(), 2u);
  EXPECT_EQ(essLines[1],
            "A\tB\tC\tNode\tSelf-exception\tScore\tMeasure\tExpected-value\tIn-exception");
  bool grandTotal = false;
  for (size_t i = 2; i < essLines.size(); ++i) {
    auto f = splitTabs(essLines[i]);
    ASSERT_EQ(f.size(), 9u);
    if (f[3] == "L") {
      grandTotal = true;  // listed for the exceptions beneath it, not for itself
      EXPECT_EQ(f[4], "1");
      EXPECT_GE(std::stoi(f[8]), 8);
    }
  }
  EXPECT_TRUE(grandTotal);
}

}  // namespace

namespace {

// The kernel output with the directory `dir` written as "DIR" and without the timing lines.
std::string withoutDir(const std::string& text, const std::string& dir) {
  std::string kept;
  for (std::string line : splitLines(text)) {
    if (line.find(" sec. ") != std::string::npos) continue;
    for (size_t at; (at = line.find(dir)) != std::string::npos;)
      line.replace(at, dir.size(), "DIR");
    kept += line + '\n';
  }
  return kept;
}

// What a run leaves: the files of its space directory and the kernel output.
struct RunFiles {
  std::map<std::string, std::string> files;
  std::string log;
  int id = 0;
  std::string text;
};

// The whole detection run with `threads` threads on the planted cube.
RunFiles runWithThreads(const std::vector<Record>& recs, KernelOptions o, int threads,
                        int64_t mem) {
  ScratchDir dir;
  std::ostringstream log;
  TestCube cube(threeDims(20, 15, 10), recs);
  SetAggInfo("", cube.shape(), log);
  o.memBytes = mem;
  o.threads = threads;
  RunFiles r;
  varsift::setMessageStream(&log);
  r.id = raisedId([&] { ExceptionsRW(cube, o, dir.path() + "/", log, ALG_MULTI); }, &r.text);
  varsift::setMessageStream(nullptr);
  KAVFTemp::removeAll();
  for (const std::string& name : varsift::testing::listDir(dir.path())) {
    r.files[name] = readFile(dir.file(name));
  }
  r.log = withoutDir(log.str(), dir.path());
  return r;
}

// Workers score and stage the nodes while one thread writes them: every output form writes the
// same files and kernel output (traces, cells left out) as one thread does, under a budget
// where nothing spills and one where sorts and staged cells go to files.
TEST(ExceptionDetectionTest, OutputIsTheSameForEveryThreadCountAndBudget) {
  auto recs = plantedCube({{3, 4, 5}, {10, 0, 9}}, 0.3, 7);
  recs[5].value = 0;  // the normal model has no score for these two
  recs[17].value = -3;
  struct Case {
    const char* name;
    std::function<void(KernelOptions&)> set;
  } cases[] = {
      {"batch", [](KernelOptions&) {}},
      {"scores, member numbers", [](KernelOptions& o) { o.scale = true, o.names = false; }},
      {"node files", [](KernelOptions& o) { o.batch = false; }},
      {"ess, summary and var", [](KernelOptions& o) { o.ess = o.summary = o.var = true; }},
      {"normal with trace", [](KernelOptions& o) { o.modelType = "Normal", o.debug = "m"; }},
      {"explanations", [](KernelOptions& o) { o.explain = o.textExplain = true; }},
  };
  for (const Case& c : cases) {
    KernelOptions o;
    o.thres = 1.0f;  // many lines
    c.set(o);
    const RunFiles one = runWithThreads(recs, o, 1, 64 << 20);
    ASSERT_EQ(one.id, 0) << c.name << ' ' << one.text << '\n' << one.log;
    ASSERT_FALSE(one.files.empty());
    for (int64_t mem : {int64_t{64} << 20, int64_t{1} << 19}) {
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::string(c.name) + " mem " + std::to_string(mem) + " threads " +
                     std::to_string(threads));
        const RunFiles r = runWithThreads(recs, o, threads, mem);
        EXPECT_EQ(r.id, 0) << r.text;
        EXPECT_TRUE(r.files == one.files);
        EXPECT_EQ(r.log, one.log);
      }
    }
  }
}

// Node files that cannot be read: the run fails at the first such node in output order, after
// the kernel output of the nodes before it, whatever the thread count. A node whose own result
// file cannot be opened (one file per node) is passed over before its cells are read, so a
// damaged node file behind it is never met.
TEST(ExceptionDetectionTest, AFailingNodeFailsTheRunInItsTurn) {
  const auto recs = plantedCube({{3, 4, 5}}, 0.1, 4);
  for (bool perNode : {false, true}) {
    std::string firstLog;
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::string(perNode ? "node files" : "batch") + " threads " +
                   std::to_string(threads));
      ScratchDir dir;
      std::ostringstream log;
      TestCube cube(threeDims(20, 15, 10), recs);
      SetAggInfo("", cube.shape(), log);
      KernelOptions o;
      o.debug = "m";
      o.batch = !perNode;
      o.memBytes = 64 << 20;
      RunContext ctx{cube, dir.path() + "/", o.memBytes, log, {}};
      std::unique_ptr<Lattice> lattice = fitLattice(ctx, o, ALG_MULTI);
      std::vector<Node*> nodes;
      for (int32_t d = 0; d <= lattice->topDepth(); ++d) {
        for (Node* n : lattice->list(d)) nodes.push_back(n);
      }
      ASSERT_GT(nodes.size(), 6u);
      std::filesystem::resize_file(nodes[3]->fileName, 3);  // damaged within its first cell
      std::remove(nodes[6]->fileName.c_str());
      if (perNode) {
        // A directory where the node's own result file would go.
        ASSERT_EQ(mkdir(dir.file(nodes[3]->literal.text()).c_str(), 0700), 0);
      }
      ctx.threads = threads;
      std::string text;
      varsift::setMessageStream(&log);
      const int id = raisedId([&] { writeExceptionOutput(ctx, *lattice, o); }, &text);
      varsift::setMessageStream(nullptr);
      const std::string missing = nodes[6]->fileName;
      std::string out = log.str();
      lattice.reset();
      KAVFTemp::removeAll();
      EXPECT_EQ(id, msg::kInternal);
      if (perNode) {
        EXPECT_EQ(text, "OutputIterNode:: open failed : ");
        // The missing node's message ends the output: nothing of a later node is written.
        const std::string last = "open failed : " + missing + "\n";
        ASSERT_GT(out.size(), last.size());
        EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
        EXPECT_NE(out.find("L02 Scale"), std::string::npos) << out;  // node 5
        out.resize(out.size() - missing.size() - 1);  // the temporary name differs by run
      } else {
        EXPECT_EQ(text, "AggFunc::read: Binary Aggregation file to small");
        EXPECT_EQ(out.find("L01 Scale"), std::string::npos) << out;  // node 4
      }
      // Nodes 0 ... 3 are L, L0, L1, L2: the damaged node's scale was written.
      EXPECT_NE(out.find("L2 Scale"), std::string::npos) << out;
      if (threads == 1) {
        firstLog = withoutDir(out, dir.path());
      } else {
        EXPECT_EQ(withoutDir(out, dir.path()), firstLog);
      }
    }
  }
}

}  // namespace
