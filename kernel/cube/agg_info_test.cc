// Aggregation functions, the "-agg" file and literals.
#include "cube/agg_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "cube/literal.h"
#include "kavf_exception.h"
#include "test_support.h"

namespace {

using aggstate::f;
using aggstate::n;
using aggstate::setF;

// With "All" counted, the dimensions have 4, 3 and 2 levels, so the level offsets are 0, 3, 5 and
// 6.
const CubeShape kShape{{4, 3, 2}};

// Runs fn and renders a raised KAVFException as its id, a space and its first parameter, which is
// empty when absent. Each error case is then one string comparison, and a call that returns
// renders as "no exception".
std::string raiseText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const KAVFException&) {
    return std::to_string(KAVFException::getId()) + " " +
           (KAVFException::getParam(0) ? KAVFException::getParam(0) : "");
  }
  return "no exception";
}

// Dims 3 and 1 are 1-based, so cube-by 0 is dimension 2 with 2 levels. Offsets run 0, then 0 + 2 -
// 1 = 1, then 1 + 4 - 1 = 4. TimeDim 2 reads as 1. The state sizes are scale 8, defunc3 12, avgEx
// 8 and sum 4, which puts avgEx at offset 8 + 12 = 20.
TEST(AggFileTest, FullFileWithScaleDefuncTimeDimAndFirstLevel) {
  varsift::testing::ScratchDir dir;
  std::string file = dir.file("x.agg");
  varsift::testing::writeFile(file,
                              "CubeBy 2 Dims 3 1\n"
                              "NumAggs 4\n"
                              "scale Params 2.5 0.75 3 Inputs 0\n"
                              "defunc3 Inputs 0\n"
                              "avgEx Inputs 1 Fields Log 4\n"
                              "sum Inputs 2 Fields x 4 y 1\n"
                              "TimeDim 2\n"
                              "First-level-agg\n"
                              "NumAggs 1 sum Inputs 1 Fields x 4\n");
  std::ostringstream out;
  SetAggInfo(file, kShape, out);
  AggInfo& info = *currentAggInfo();
  EXPECT_EQ(info.numCubeBy(), 2);
  EXPECT_EQ(info.cubeByDim(0), 2);
  EXPECT_EQ(info.levelCount(0), 2);
  EXPECT_EQ(info.levelOffset(2), 1 + 3);
  EXPECT_EQ(info.timeDim(), 1);
  auto& scale = static_cast<ScaleFunc&>(info.func(0));
  EXPECT_FLOAT_EQ(scale.scale(), 2.5f);
  EXPECT_FLOAT_EQ(scale.threshold(), 0.75f);
  EXPECT_EQ(scale.modelCode(), 3);
  EXPECT_EQ(info.func(1).stateSize(), 12);
  EXPECT_EQ(info.funcInfo(2).offset, 20);
  EXPECT_EQ(info.funcInfo(2).logFlags, std::vector<int32_t>{1});
  // Field 4 (the first measure of 3 dimensions) maps to u = 2; field 1 stays a member.
  EXPECT_EQ(info.funcInfo(3).mapped, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(info.blockSize(), 8 + 12 + 8 + 4);
  EXPECT_TRUE(info.hasExceptionFunc());
  ASSERT_NE(firstLevelAggInfo(), currentAggInfo());
  EXPECT_EQ(firstLevelAggInfo()->numFuncs(), 1);
  EXPECT_EQ(firstLevelAggInfo()->numCubeBy(), 2);
  // Each cube-by dimension prints as dimension:levels. Each function prints as its input count
  // followed by its 0-based fields before mapping, so avgEx prints "1 3" and sum prints "2 3 0".
  EXPECT_EQ(out.str(),
            "Aggregation Information \n"
            "CubeByFields 2  2:2   0:4   \n"
            "Number of Aggregates 4  0  0  1  3  2  3  0  \n");
}

// An empty name builds the default info: all three dimensions are cube-by, there are no functions,
// one info serves as both current and first-level, and nothing is printed.
TEST(AggFileTest, DefaultsOtherWordsAndErrors) {
  std::ostringstream out;
  SetAggInfo("", kShape, out);
  EXPECT_EQ(currentAggInfo()->numCubeBy(), 3);
  EXPECT_EQ(currentAggInfo()->numFuncs(), 0);
  EXPECT_EQ(currentAggInfo()->totalLevels(), 3 + 2 + 1);
  EXPECT_EQ(currentAggInfo(), firstLevelAggInfo());
  EXPECT_EQ(out.str(), "");

  // A word other than "TimeDim" is consumed; "First-level-agg" counts only in the next word.
  std::istringstream in("C 1 D 1 N 1 defunc I 0 Other First-level-agg");
  // Words in front of numbers are only consumed, not compared, so single letters parse the same as
  // CubeBy, Dims, NumAggs and Inputs.
  AggInfo info(in, kShape);
  EXPECT_EQ(info.timeDim(), -1);
  // defunc without a digit has a state of 0 bytes, so the block is empty.
  EXPECT_EQ(info.blockSize(), 0);
  std::string next;
  in >> next;
  // The word after the unknown one stays in the stream, so it is not read as a section start.
  EXPECT_EQ(next, "First-level-agg");

  // Dimension 7 exceeds the 3 dimensions of kShape. A count of 0, an empty stream or unreadable
  // text all end as "no cube-by dimension". Field 9 lies beyond the 3 dimensions and the measure.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"C 1 D 1 N 1 median I 0", "8200 AggFuncInfo::AggFuncInfo: Unknown aggregation type median "},
      {"C 1 D 1 N 1 clust I 1 F x 2",
       "8200 AggFuncInfo::AggFuncInfo: clust serves the time-series fit only and cannot be named "
       "in an aggregation file"},
      {"C 1 D 7 N 0", "8200 AggInfo: cube-by dimension out of range: 7"},
      {"", "8200 AggInfo: no cube-by dimension"},
      {"\x01\xff garbage", "8200 AggInfo: no cube-by dimension"},
      {"C 0 D N 1 sum I 1 F x 1", "8200 AggInfo: no cube-by dimension"},
      {"C 1 D 1 N 1 sum I 1 F x 9",
       "8200 AggInfo: input 9 of function 1 names no dimension, "
       "measure or earlier function"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raiseText([&] {
                std::istringstream s(c.text);
                AggInfo bad(s, kShape);
              }),
              c.error);
  }
  EXPECT_EQ(raiseText([] {
              std::ostringstream o;
              SetAggInfo("/nonexistent/x.agg", kShape, o);
            }),
            "8200 SetAggInfo: Error opening aggregate info file");
  // The info built from the stream above holds one function, so index 1 is out of range.
  EXPECT_EQ(raiseText([&] { info.setAggFuncInfo(AggFunc::create("sum"), 1); }),
            "8200 AggInfo::setAggFuncInfo: i is greater or equal than numAggs");
}

TEST(AggFuncTest, StatesOfTheFunctions) {
  // s and t hold four 4-byte words each. f and n read a word as float or int, and setF writes a
  // float word.
  char s[16], t[16];
  float in[2] = {3.0f, 0.0f};

  // avg keeps the value in word 0 and the weight in word 1. reopen lets a finished mean be merged
  // with another weighted one.
  auto avg = AggFunc::create("avg");
  setF(s, 0, 5.0f);
  setF(s, 1, 0.0f);
  avg->finish(s);
  EXPECT_EQ(f(s, 0), 0.0f);  // weight 0 finishes to 0
  avg->init(s, in);
  avg->init(t, in);
  setF(t, 0, 6.0f);
  setF(t, 1, 2.0f);
  avg->reopen(s);
  avg->merge(s, t);
  avg->finish(s);
  EXPECT_FLOAT_EQ(f(s, 0), 5.0f);  // (3 + 6 * 2) / 3

  // The inputs are integer words read through a float pointer. Merging 7 with 9 gives 9, not 16,
  // so these words are not added.
  auto sumEx = AggFunc::create("sumEx");
  int32_t words[2] = {7, 0};
  sumEx->init(s, reinterpret_cast<const float*>(words));
  EXPECT_EQ(n(s, 0), 7);
  words[0] = -4;
  words[1] = 9;
  sumEx->init(t, reinterpret_cast<const float*>(words));
  EXPECT_EQ(n(t, 0), 9);
  sumEx->merge(s, t);
  EXPECT_EQ(n(s, 0), 9);

  // Merging 3 with 5 finishes to mean 4 in word 0 and deviation 1 in word 1, as for the pair 3, 5.
  auto maxEx = AggFunc::create("maxEx");
  maxEx->init(s, in);  // 3
  maxEx->reopen(s);
  setF(t, 0, 5.0f);
  maxEx->merge(s, t);
  maxEx->finish(s);
  EXPECT_FLOAT_EQ(f(s, 0), 4.0f);
  EXPECT_FLOAT_EQ(f(s, 1), 1.0f);
  // Three equal values whose float sums give a variance just below 0: the deviation is 0.
  float third[2] = {3.0f / 7, 0.0f};
  maxEx->init(s, third);
  maxEx->reopen(s);
  setF(t, 0, third[0]);
  maxEx->merge(s, t);
  maxEx->merge(s, t);
  maxEx->finish(s);
  EXPECT_FLOAT_EQ(f(s, 0), third[0]);
  EXPECT_EQ(f(s, 1), 0.0f);

  // In count, word 0 is the observed total and word 1 the expected one. remove rescales s's
  // expected value by t's observed/expected margin.
  auto count = AggFunc::newCount();
  setF(s, 0, 9.0f);
  setF(s, 1, 4.0f);
  setF(t, 0, 20.0f);
  setF(t, 1, 10.0f);
  count->remove(s, t);  // expected scaled to the margin: 4 * 20 / 10
  EXPECT_FLOAT_EQ(f(s, 1), 8.0f);
  // Empty groups: observed total 0 gives 0; an expected total of 0 leaves the cell as it is.
  struct {
    float observed, expected, before, after;
  } margins[] = {{0, 10, 4, 0}, {0, 0, 0, 0}, {0, 0, 3, 0}, {5, 0, 3, 3}, {5, -1, 3, 3}};
  for (const auto& m : margins) {
    setF(s, 1, m.before);
    setF(t, 0, m.observed);
    setF(t, 1, m.expected);
    count->remove(s, t);
    EXPECT_EQ(f(s, 1), m.after) << m.observed << ' ' << m.expected;
  }

  ScaleFunc scale(0.5f, 1.0f, 0);
  float rwy[3] = {-1.2f, 1.0f, 10.0f};
  scale.init(s, rwy);  // x = 2.4 -> level floor(2.899) + 1
  EXPECT_EQ(n(s, 0), 3);
  EXPECT_FLOAT_EQ(scale.getVal(s, 0), 2.0f);
  // Word 1 keeps the raw first input next to the level in word 0.
  EXPECT_FLOAT_EQ(f(s, 1), -1.2f);
  // With an infinite scale every value falls on level 1.
  scale.setScale(std::numeric_limits<float>::infinity());
  scale.init(s, rwy);
  EXPECT_EQ(n(s, 0), 1);

  EXPECT_EQ(AggFunc::create("defunc")->stateSize(), 0);
  // A length of 7 bytes is rejected before any state is read.
  EXPECT_EQ(raiseText([&] { avg->read(s, t, 7); }),
            "8200 AggFunc::read: Binary Aggregation file to small");
  // symLog(-(e^2 - 1)) = -ln(1 + e^2 - 1) = -2.
  EXPECT_FLOAT_EQ(AggInfo::symLog(-std::expm1(2.0f)), -2.0f);
  EXPECT_FLOAT_EQ(AggInfo::symExp(AggInfo::symLog(41.0f)), 41.0f);
}

TEST(AggInfoTest, DataCellsStartWithLogInputsAndComputedCellsGatherFromTheParent) {
  // avgEx of the log measure, sum of the measure: word 0 residual, 1 weight, 2 measure sum.
  AggInfo info(CubeShape{{3, 3}});
  int32_t logFlag = 1;
  info.append({AggFuncInfo(AggFunc::create("avgEx"), 1, nullptr, &logFlag),
               AggFuncInfo(AggFunc::create("sum"), 1)});
  char a[12], b[12], g[12];
  int32_t members[2] = {4, 5};
  info.startFromData(a, members, 9.0f);
  // Only the avgEx input is tagged Log, so it starts from symLog(9) = ln 10 while sum keeps 9.
  EXPECT_FLOAT_EQ(f(a, 0), std::log(10.0f));
  EXPECT_FLOAT_EQ(f(a, 2), 9.0f);
  info.startFromData(b, members, 0.0f);
  // No input reads a member, so members may be nullptr. With an equal layout the state is copied
  // from a, then reopened.
  info.startFromCell(g, nullptr, info, a);
  info.merge(g, b);
  info.finish(g);
  // ln 10 and symLog(0) = 0 over weight 2 give ln(10)/2. The sum is 9 + 0.
  EXPECT_FLOAT_EQ(f(g, 0), std::log(10.0f) / 2);
  EXPECT_FLOAT_EQ(f(g, 1), 2.0f);
  EXPECT_FLOAT_EQ(f(g, 2), 9.0f);
}

TEST(LiteralTest, Relations) {
  auto L = [](const char* text) { return Literal::parse(text); };
  // Parsing: 1-based dimensions, "^" gives a level, any other character separates, 0 ends.
  EXPECT_EQ(L("1,3^2"), Literal({0, 2}, {1, 2}));
  // Pairs are kept in dimension order, and a dimension without "^" gets level 1.
  EXPECT_EQ(L("3^2 x1"), Literal({0, 2}, {1, 2}));
  EXPECT_EQ(L("2.0.3"), Literal({1}, {1}));
  EXPECT_TRUE(L("").empty());

  // covers holds when each dimension of b appears in a at a level no lower than b's, which
  // includes an empty b. minus keeps the pairs of a that b does not hold at the same level.
  // sameDims compares the dimension sets only.
  struct Case {
    const char* a;
    const char* b;
    bool covers;
    bool prefix;
    const char* minus;  // as a literal text to parse
    bool sameDims;
  } cases[] = {
      {"1^2,2^3", "1^1,2^3", true, false, "1^2", true},
      {"1^2,2^3", "1^2", true, false, "2^3", false},
      {"1^2", "1^2,2^3", false, true, "", false},
      {"1,2", "1,3", false, false, "2", false},
      {"2,3", "", true, false, "2,3", false},
      {"1", "2", false, false, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    Literal a = L(c.a), b = L(c.b);
    EXPECT_EQ(covers(a, b), c.covers);
    EXPECT_EQ(prefix(a, b), c.prefix);
    EXPECT_EQ(minus(a, b), L(c.minus));
    EXPECT_EQ(sameDimensions(a, b), c.sameDims);
  }
  // A partial prefix returns the agreeing part of b.
  Literal out;
  EXPECT_FALSE(prefix(L("1^2,2,3"), L("1^2,2,4"), &out));
  EXPECT_EQ(out, L("1^2,2"));

  // pos gives each pair of b its position in a (dimensions 0 and 3 sit at 0 and 2). climb is a's
  // level minus b's: 3 - 1 = 2 and 1 - 1 = 0.
  Projection p = projection(L("1^3,2^2,4"), L("1^1,4"));
  EXPECT_EQ(p.pos, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(p.climb, (std::vector<int32_t>{2, 0}));
  EXPECT_FALSE(p.identity);
  EXPECT_TRUE(projection(L("1,2"), L("1,2")).identity);
  // A dimension of b that a lacks cannot be projected.
  EXPECT_EQ(raiseText([&] { projection(L("1"), L("2")); }).substr(0, 5), "8200 ");
  EXPECT_EQ(raiseText([&] { L("1,2").first(3); }), "8200 Literal(): len > lit.lenth()");

  // Text: the global number of each pair from the level offsets.
  AggInfo info(CubeShape{{4, 3, 2}});
  // Each pair prints levelOffset(dim) + level - 1, with offsets 0, 3, 5: 0 + 3 - 1 = 2, 3 + 1 - 1
  // = 3, 5 + 1 - 1 = 5.
  EXPECT_EQ(L("1^3,2^1,3").text(&info), "L235");
  EXPECT_EQ(Literal().text(&info), "L");
}

// The key words of a node that a parent's order leaves its cells in order on.
TEST(LiteralTest, SortedPrefixOfAParentsOrder) {
  struct Case {
    const char* order;  // "" = no known order
    const char* node;
    bool climbKeepsOrder;
    // want counts the leading node words whose order the parent's order keeps.
    int32_t want;
  };
  const Case cases[] = {
      {"1^2,2^2,3^2", "1^2,2^2,3^2", false, 3},  // the same order
      {"1^2,2^2,3^2", "1^2,2^2", false, 2},      // a prefix
      {"1^2,2^2,3^2", "1^2,3^2", false, 1},      // dimension 2 dropped: in order on the first
      {"1^2,2^2,3^2", "2^2,3^2", false, 0},      // the leading dimension dropped
      {"1^2,2^2,3^2", "1^2,2^1,3^2", true, 2},   // climbing that keeps the order
      {"1^2,2^2,3^2", "1^2,2^1,3^2", false, 1},  // climbing that does not
      {"1^2,2^2,3^2", "1^2,2^2,3^1", true, 3},   // the last word climbed
      {"1^2,2^1", "1^2,2^2", true, 1},           // ordered on a coarser level only
      {"1^2", "1^2,2^2,3^2", false, 1},          // a shorter order
      {"1^3", "1^1", true, 1},                   // two levels at once
      {"", "1^1", true, 0},
  };
  for (const Case& c : cases) {
    std::optional<Literal> order;
    if (*c.order) order = Literal::parse(c.order);
    int32_t asked = 0;
    // The callback receives the parent's level as from and the node's as to, and the parent's is
    // always the finer.
    auto keeps = [&](int32_t, int32_t from, int32_t to) {
      ++asked;
      EXPECT_GT(from, to);
      return c.climbKeepsOrder;
    };
    EXPECT_EQ(sortedPrefix(order, Literal::parse(c.node), keeps), c.want)
        << c.order << " -> " << c.node;
    // In every row the count stops at the first climbed word, which is counted only when the
    // callback agrees, so each node asks at most once.
    EXPECT_LE(asked, 1);
  }
}

}  // namespace
