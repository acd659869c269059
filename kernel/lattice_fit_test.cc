#include "lattice_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "fit_test_cube.h"
#include "kavf_exception.h"
#include "test_support.h"

using namespace fittest;

namespace {

// A complete table over flat dimensions of the given sizes with values from `value`.
template <class F>
std::vector<Record> completeTable(const std::vector<uint32_t>& sizes, F value) {
  std::vector<Record> out;
  std::vector<uint32_t> idx(sizes.size(), 0);
  while (true) {
    std::vector<uint32_t> members;
    for (uint32_t i : idx) members.push_back(i + 1);
    out.push_back({members, static_cast<float>(value(idx))});
    size_t d = sizes.size();
    while (d > 0) {
      --d;
      if (++idx[d] < sizes[d]) break;
      idx[d] = 0;
      if (d == 0) return out;
    }
    if (sizes.empty()) return out;
  }
}

// Detailed residuals of the fit by their (0-based) leaf indices.
std::map<std::vector<uint32_t>, FittedCell> detailed(const LatticeFit& fit) {
  const FitNode& top = fit.node(fit.topNode());
  std::map<std::vector<uint32_t>, FittedCell> out;
  for (size_t i = 0; i < top.keys.size(); ++i) {
    std::vector<uint32_t> key;
    for (size_t p = 0; p < top.literal.size(); ++p) {
      key.push_back(fit.member(top, top.keys[i], static_cast<int>(p)) - 1);
    }
    out[key] = top.cells[i];
  }
  return out;
}

TEST(LatticeFitTest, LatticeOfTwoDimensionsWithThreeAndTwoLevels) {
  TestSchema schema({flatDim("A", 4, {2}), flatDim("B", 3)});
  LatticeFit fit(schema, {});
  ASSERT_EQ(fit.numDepths(), 4);
  EXPECT_EQ(fit.numNodes(), 6);
  EXPECT_EQ(fit.node(fit.depthList(0)[0]).text, "L");
  EXPECT_EQ(fit.node(fit.topNode()).literal, (FitLiteral{{0, 2}, {1, 1}}));
  EXPECT_EQ(fit.node(fit.topNode()).text, "L12");
  // Depth 1 holds (A,1) and (B,1); the detailed node's finer node list is empty.
  EXPECT_EQ(fit.depthList(1).size(), 2u);
  EXPECT_TRUE(fit.node(fit.topNode()).finer.empty());
  EXPECT_EQ(fit.node(fit.depthList(0)[0]).finer.size(), 2u);
}

TEST(LatticeFitTest, TermLiteralsAndRelations) {
  EXPECT_EQ(parseTermLiteral("2:1"), (FitLiteral{{0, 1}, {1, 1}}));
  // The separator is the next non-blank character, whatever it is.
  EXPECT_EQ(parseTermLiteral("2 1"), (FitLiteral{{1, 1}}));
  EXPECT_EQ(parseTermLiteral("3^2:1"), (FitLiteral{{0, 1}, {2, 2}}));
  EXPECT_EQ(parseTermLiteral("1:0:3"), (FitLiteral{{0, 1}}));
  EXPECT_TRUE(parseTermLiteral("").empty());
  EXPECT_TRUE(literalCovers({{0, 2}, {1, 1}}, {{0, 1}}));
  EXPECT_FALSE(literalCovers({{0, 1}}, {{0, 2}}));
  EXPECT_TRUE(literalCovers({{0, 1}}, {}));
  EXPECT_EQ(literalMinus({{0, 1}, {1, 1}, {2, 1}}, {{1, 1}}), (FitLiteral{{0, 1}, {2, 1}}));
}

// Every detailed residual of a complete two-way table is ln(1+y) minus its row mean minus its
// column mean plus the grand mean.
TEST(LatticeFitTest, TwoWayResidualsAreDoubleCentredLogs) {
  const uint32_t rows = 5, cols = 7;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 500.0);
  std::vector<std::vector<double>> y(rows, std::vector<double>(cols));
  for (auto& row : y) {
    for (double& v : row) v = std::round(u(rng));
  }
  auto records = completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; });
  TestSchema schema({flatDim("A", rows), flatDim("B", cols)});
  LatticeFit fit(schema, {});
  VecInput in(records);
  fit.load(in);
  fit.run();

  std::vector<double> rowMean(rows, 0), colMean(cols, 0);
  double grand = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      double z = std::log(1 + static_cast<double>(static_cast<float>(y[i][j])));
      rowMean[i] += z / cols;
      colMean[j] += z / rows;
      grand += z / (rows * cols);
    }
  }
  auto cells = detailed(fit);
  ASSERT_EQ(cells.size(), rows * cols);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      double z = std::log(1 + static_cast<double>(static_cast<float>(y[i][j])));
      const FittedCell& cell = cells[std::vector<uint32_t>{i, j}];
      EXPECT_NEAR(cell.r, z - rowMean[i] - colMean[j] + grand, 2e-5) << i << ' ' << j;
    }
  }
  // The one-way nodes are modelled on the log of their own sums, centred by the grand total.
  const FitNode& rowNode = nodeOf(fit, {{0, 1}});
  ASSERT_EQ(rowNode.cellCount(), static_cast<int64_t>(rows));
  double meanLog = 0;
  for (const auto& c : rowNode.cells) meanLog += std::log1p(c.y) / rows;
  for (const auto& c : rowNode.cells) EXPECT_NEAR(c.r, std::log1p(c.y) - meanLog, 2e-5);
}

// For counts the expected count of a two-way table is row total x column total / grand total.
TEST(LatticeFitTest, CountsExpectedAreProductsOfMargins) {
  const uint32_t rows = 4, cols = 6;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(1, 60);
  std::vector<std::vector<double>> y(rows, std::vector<double>(cols));
  std::vector<double> rowSum(rows, 0), colSum(cols, 0);
  double total = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      y[i][j] = u(rng);
      rowSum[i] += y[i][j];
      colSum[j] += y[i][j];
      total += y[i][j];
    }
  }
  TestSchema schema({flatDim("A", rows), flatDim("B", cols)});
  FitSettings s;
  s.code = MODEL_COUNTS;
  LatticeFit fit(schema, s);
  VecInput in(completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; }));
  fit.load(in);
  fit.run();
  auto cells = detailed(fit);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      const FittedCell& cell = cells[std::vector<uint32_t>{i, j}];
      EXPECT_NEAR(cell.w, rowSum[i] * colSum[j] / total, 1e-3);
      EXPECT_FLOAT_EQ(cell.y, y[i][j]);
    }
  }
}

// With many passes the detailed residuals of a complete three-way table converge to the least
// squares fit with all two-way effects: the three-way interaction of ln(1+y).
TEST(LatticeFitTest, RepeatedPassesConvergeToTwoWayLeastSquares) {
  const uint32_t a = 4, b = 3, c = 5;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(1.0, 1000.0);
  std::vector<double> z(a * b * c);
  auto at = [&](uint32_t i, uint32_t j, uint32_t k) -> double& { return z[(i * b + j) * c + k]; };
  auto records = completeTable({a, b, c}, [&](const auto& i) {
    float v = static_cast<float>(std::round(u(rng)));
    at(i[0], i[1], i[2]) = std::log1p(static_cast<double>(v));
    return v;
  });
  TestSchema schema({flatDim("A", a), flatDim("B", b), flatDim("C", c)});
  FitSettings s;
  s.maxIter = 200;
  LatticeFit fit(schema, s);
  VecInput in(records);
  fit.load(in);
  fit.run();

  auto mean = [&](int fixI, int fixJ, int fixK) {
    double sum = 0;
    int n = 0;
    for (uint32_t i = 0; i < a; ++i)
      for (uint32_t j = 0; j < b; ++j)
        for (uint32_t k = 0; k < c; ++k) {
          if ((fixI >= 0 && static_cast<int>(i) != fixI) ||
              (fixJ >= 0 && static_cast<int>(j) != fixJ) ||
              (fixK >= 0 && static_cast<int>(k) != fixK))
            continue;
          sum += at(i, j, k);
          ++n;
        }
    return sum / n;
  };
  auto cells = detailed(fit);
  double oneSweepGap = 0;
  for (uint32_t i = 0; i < a; ++i)
    for (uint32_t j = 0; j < b; ++j)
      for (uint32_t k = 0; k < c; ++k) {
        int I = i, J = j, K = k;
        double expect = at(i, j, k) - mean(I, J, -1) - mean(I, -1, K) - mean(-1, J, K) +
                        mean(I, -1, -1) + mean(-1, J, -1) + mean(-1, -1, K) - mean(-1, -1, -1);
        const FittedCell& cell = cells[std::vector<uint32_t>{i, j, k}];
        EXPECT_NEAR(cell.r, expect, 1e-4);
        oneSweepGap += std::fabs(expect);
      }
  EXPECT_GT(oneSweepGap, 0.1);  // the table really has a three-way part
}

// Nodes kept in temporary files between uses give the same fit as nodes kept in memory.
TEST(LatticeFitTest, SpilledNodesGiveTheSameFit) {
  TestSchema schema({flatDim("A", 6, {2}), flatDim("B", 5), flatDim("C", 4)});
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(1, 1000);
  std::vector<Record> records;
  for (uint32_t i = 1; i <= 6; ++i)
    for (uint32_t j = 1; j <= 5; ++j)
      for (uint32_t k = 1; k <= 4; ++k)
        if ((i + j + k) % 4 != 0) records.push_back({{i, j, k}, static_cast<float>(u(rng))});
  varsift::testing::ScratchDir dir;
  FitSettings plain, spilled;
  plain.maxIter = spilled.maxIter = 3;
  spilled.spill = true;
  spilled.memBytes = 2048;  // room for about 70 cells
  spilled.spaceDir = dir.path() + "/";
  LatticeFit a(schema, plain), b(schema, spilled);
  VecInput inA(records), inB(records);
  a.load(inA);
  b.load(inB);
  a.run();
  b.run();
  ASSERT_EQ(a.numNodes(), b.numNodes());
  for (int n = 0; n < a.numNodes(); ++n) {
    b.load(n);
    ASSERT_EQ(a.node(n).cells.size(), b.node(n).cells.size()) << a.node(n).text;
    EXPECT_EQ(a.node(n).keys, b.node(n).keys);
    for (size_t i = 0; i < a.node(n).cells.size(); ++i) {
      EXPECT_EQ(a.node(n).cells[i].r, b.node(n).cells[i].r);
      EXPECT_EQ(a.node(n).cells[i].w, b.node(n).cells[i].w);
    }
    b.release(n);
  }
  EXPECT_GT(b.spillBytes(), 0);
}

// With a time-series algorithm the effect along the time dimension is the median of the
// residuals: rows (A) are fitted by their median over periods (T), periods by their mean.
TEST(LatticeFitTest, TimeRuleTakesTheMedianAlongTime) {
  const double z[2][3] = {{1.0, 2.0, 9.0}, {3.0, 4.0, 4.5}};
  std::vector<Record> records;
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      records.push_back({{i + 1, j + 1}, static_cast<float>(std::expm1(z[i][j]))});
  TestSchema schema({flatDim("A", 2), flatDim("T", 3)});
  for (int32_t alg : {17, 18}) {
    FitSettings s;
    s.alg = alg;
    s.timeDim = 1;
    LatticeFit fit(schema, s);
    VecInput in(records);
    fit.load(in);
    fit.run();
    // By hand: a_i = median_j z_ij; t_j = mean_i (z_ij - a_i); r = z - a - t.
    double a[2] = {2.0, 4.0};
    auto cells = detailed(fit);
    for (uint32_t j = 0; j < 3; ++j) {
      double t = ((z[0][j] - a[0]) + (z[1][j] - a[1])) / 2;
      for (uint32_t i = 0; i < 2; ++i) {
        const FittedCell& cell = cells[std::vector<uint32_t>{i, j}];
        EXPECT_NEAR(cell.r, z[i][j] - a[i] - t, 1e-4) << alg << ' ' << i << ' ' << j;
      }
    }
  }
}

TEST(LatticeFitTest, DuplicateRecordsAreSummedAndSparseCellsAreKept) {
  TestSchema schema({flatDim("A", 3), flatDim("B", 3)});
  LatticeFit fit(schema, {});
  VecInput in({{{1, 1}, 2}, {{1, 1}, 3}, {{3, 2}, 9}});
  fit.load(in);
  fit.run();
  const FitNode& top = fit.node(fit.topNode());
  ASSERT_EQ(top.cellCount(), 2);
  EXPECT_FLOAT_EQ(top.cells[0].y, 5);
  const FitNode& grand = nodeOf(fit, {});
  ASSERT_EQ(grand.cellCount(), 1);
  EXPECT_FLOAT_EQ(grand.cells[0].y, 14);
  EXPECT_NEAR(grand.cells[0].r, std::log1p(14.0), 1e-6);  // no effects on the grand total
}

TEST(LatticeFitTest, SingleTakesOnlyTheFirstFinerNodeAsParent) {
  TestSchema schema({flatDim("A", 3), flatDim("B", 4)});
  FitSettings s;
  s.alg = 15;
  LatticeFit fit(schema, s);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(1, 100);
  VecInput in(completeTable({3, 4}, [&](const auto&) { return u(rng); }));
  fit.load(in);
  fit.run();
  const FitNode& grand = nodeOf(fit, {});
  // Only one of the two one-way nodes was centred by the grand total.
  int centred = 0;
  for (int n : fit.depthList(1)) {
    double sum = 0;
    for (const auto& c : fit.node(n).cells) sum += c.r;
    if (std::fabs(sum) < 1e-4) ++centred;
  }
  EXPECT_EQ(centred, 1);
  EXPECT_EQ(grand.cellCount(), 1);
}

TEST(LatticeFitTest, NearlyOneToOneParentIsNeverScored) {
  // B has one member: the detailed node has as many cells as the node over A.
  TestSchema schema({flatDim("A", 10), flatDim("B", 1)});
  LatticeFit fit(schema, {});
  VecInput in(completeTable({10, 1}, [](const auto& i) { return 1.0 + i[0]; }));
  fit.load(in);
  fit.run();
  EXPECT_FALSE(fit.node(fit.topNode()).model->active());
}

TEST(LatticeFitTest, ExcludedTermsApplyOnlyToParentsOfThreePairs) {
  std::vector<uint32_t> sizes{3, 3, 3};
  TestSchema schema({flatDim("A", 3), flatDim("B", 3), flatDim("C", 3)});
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(1, 100);
  auto records = completeTable(sizes, [&](const auto&) { return u(rng); });
  FitSettings s;
  s.excludedTerms = {parseTermLiteral("3")};  // no refinement along C alone
  LatticeFit fit(schema, s);
  VecInput in(records);
  fit.load(in);
  fit.run();
  // (A,B) is not fitted against ABC (ABC minus AB is C): ABC keeps the AB structure, so the
  // residuals of ABC summed over C are not zero.
  const FitNode& top = fit.node(fit.topNode());
  std::map<std::pair<uint32_t, uint32_t>, double> sumOverC;
  for (size_t i = 0; i < top.keys.size(); ++i) {
    sumOverC[{fit.member(top, top.keys[i], 0), fit.member(top, top.keys[i], 1)}] += top.cells[i].r;
  }
  double gap = 0;
  for (const auto& [k, v] : sumOverC) gap += std::fabs(v);
  EXPECT_GT(gap, 1e-3);
}

TEST(LatticeFitTest, HierarchyLevelsGroupByAncestors) {
  // A: 6 leaves under 2 groups.
  TestSchema schema({flatDim("A", 6, {2}), flatDim("B", 2)});
  LatticeFit fit(schema, {});
  VecInput in(completeTable({6, 2}, [](const auto& i) { return 1.0 + i[0] + 10 * i[1]; }));
  fit.load(in);
  fit.run();
  const FitNode& groups = nodeOf(fit, {{0, 1}});
  ASSERT_EQ(groups.cellCount(), 2);
  double total = 0;
  for (const auto& c : groups.cells) total += c.y;
  EXPECT_FLOAT_EQ(total, nodeOf(fit, {}).cells[0].y);
  EXPECT_EQ(nodeOf(fit, {{0, 2}}).cellCount(), 6);
}

TEST(LatticeFitTest, KeysWiderThan128BitsFail) {
  std::vector<TestDim> dims;
  for (int i = 0; i < 5; ++i) {
    TestDim d;
    d.name = "D";
    d.levels = 2;
    d.maxMember = 0xFFFFFFFFu;
    dims.push_back(d);
  }
  TestSchema schema(dims);
  try {
    LatticeFit fit(schema, {});
    FAIL();
  } catch (const KAVFException&) {
    EXPECT_EQ(KAVFException::getId(), 8200);
  }
}

}  // namespace
