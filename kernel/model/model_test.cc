// The model fit of exception detection on the cube computation, checked against independent
// computations from the data, under a large and a small memory budget.
#include "model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "model/fit.h"
#include "model/fit_testing.h"
#include "model/residual_top_list.h"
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
  }
}

// A rows x cols table of whole numbers drawn uniformly from [lo, hi].
std::vector<std::vector<double>> randomTable(uint32_t rows, uint32_t cols, unsigned seed, double lo,
                                             double hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<std::vector<double>> y(rows, std::vector<double>(cols));
  for (auto& row : y) {
    for (double& v : row) v = std::round(u(rng));
  }
  return y;
}

class ModelFitTest : public ::testing::Test {
 protected:
  void SetUp() override { varsift::setMessageStream(&log_); }
  void TearDown() override {
    lattice_.reset();
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Fits the cube with the default aggregation info (plus `timeDim` when not -1).
  Lattice& fit(TestCube& cube, KernelOptions options, int32_t alg = ALG_MULTI,
               int64_t mem = 64 << 20, int32_t timeDim = -1, int threads = 1) {
    lattice_.reset();
    log_.str("");
    SetAggInfo("", cube.shape(), log_);
    if (timeDim >= 0) currentAggInfo()->setTimeDim(timeDim);
    options.memBytes = mem;
    RunContext ctx{cube, dir_.path() + "/", mem, log_, {}};
    ctx.threads = threads;
    lattice_ = fitLattice(ctx, options, alg);
    stats_ = ctx.stats;
    return *lattice_;
  }

  // Detailed residuals by 0-based leaf indices.
  std::map<std::vector<uint32_t>, FittedCell> detailed() {
    std::map<std::vector<uint32_t>, FittedCell> out;
    for (auto& [key, c] : cellsByKey(lattice_->top())) {
      std::vector<uint32_t> k = key;
      for (uint32_t& m : k) --m;
      out[k] = c;
    }
    return out;
  }

  varsift::testing::ScratchDir dir_;
  std::ostringstream log_;
  std::unique_ptr<Lattice> lattice_;
  ComputeStats stats_;
};

double lg(double y) {
  return std::log1p(static_cast<double>(static_cast<float>(y)));
}

// Every detailed residual of a complete two-way table is ln(1+y) minus its row mean minus its
// column mean plus the grand mean; the one-way nodes are their own logs centred by the total.
TEST_F(ModelFitTest, TwoWayResidualsAreDoubleCentredLogs) {
  // 40 x 70: enough cells for multi-run sorts at 64 KB; 3 x 1500: row groups larger than the
  // group buffer of the small budget, which then spills.
  for (auto [rows, cols] : {std::pair<uint32_t, uint32_t>{40, 70}, {3, 1500}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    auto y = randomTable(rows, cols, 7, 0.0, 500.0);
    TestCube cube({flatDim("A", rows), flatDim("B", cols)},
                  completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; }));
    std::vector<double> rowMean(rows, 0), colMean(cols, 0);
    double grand = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        rowMean[i] += lg(y[i][j]) / cols;
        colMean[j] += lg(y[i][j]) / rows;
        grand += lg(y[i][j]) / (rows * cols);
      }
    }
    for (int64_t mem : budgets()) {
      SCOPED_TRACE(mem);
      Lattice& lattice = fit(cube, {}, ALG_MULTI, mem);
      auto cells = detailed();
      ASSERT_EQ(cells.size(), rows * cols);
      for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
          const FittedCell& c = cells[std::vector<uint32_t>{i, j}];
          ASSERT_NEAR(c.r, lg(y[i][j]) - rowMean[i] - colMean[j] + grand, 5e-5) << i << ' ' << j;
          EXPECT_EQ(c.w, 1.0f);
          EXPECT_EQ(c.y, static_cast<float>(y[i][j]));
        }
      }
      auto rowCells = readNode(nodeOf(lattice, {0}));
      ASSERT_EQ(rowCells.size(), rows);
      double meanLog = 0;
      for (const auto& c : rowCells) meanLog += std::log1p(c.c.y) / rows;
      for (const auto& c : rowCells) EXPECT_NEAR(c.c.r, std::log1p(c.c.y) - meanLog, 5e-5);
      if (mem < (1 << 20)) {
        EXPECT_GT(stats_.sortRunBytes, 0);  // the sorts spilled
      }
    }
  }
}

// For counts the expected count of a two-way table is row total x column total / grand total.
TEST_F(ModelFitTest, CountsExpectedAreProductsOfMargins) {
  const uint32_t rows = 30, cols = 60;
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
  TestCube cube({flatDim("A", rows), flatDim("B", cols)},
                completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; }));
  KernelOptions o;
  o.modelType = "Counts";
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    fit(cube, o, ALG_MULTI, mem);
    auto cells = detailed();
    ASSERT_EQ(cells.size(), rows * cols);
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        const FittedCell& c = cells[std::vector<uint32_t>{i, j}];
        ASSERT_NEAR(c.w, rowSum[i] * colSum[j] / total, 1e-3 * rowSum[i] * colSum[j] / total);
        EXPECT_FLOAT_EQ(c.y, y[i][j]);
      }
    }
  }
}

using Key = std::vector<uint32_t>;

// Plain iterative proportional fitting, in double precision, of the table `observed` (cells of
// `k` members each) to all its margins of k - 1 dimensions, from fitted counts of 1, for
// `cycles` cycles over the margins. A margin group whose observed total is 0 gets fitted counts
// of 0.
std::map<Key, double> plainIpf(const std::map<Key, double>& observed, size_t k, int cycles) {
  std::map<Key, double> fitted;
  for (const auto& [key, v] : observed) fitted[key] = 1.0;
  auto without = [](Key key, size_t i) {
    key.erase(key.begin() + static_cast<std::ptrdiff_t>(i));
    return key;
  };
  for (int c = 0; c < cycles; ++c) {
    for (size_t drop = 0; drop < k; ++drop) {
      std::map<Key, double> obsMargin, fitMargin;
      for (const auto& [key, v] : observed) obsMargin[without(key, drop)] += v;
      for (const auto& [key, v] : fitted) fitMargin[without(key, drop)] += v;
      for (auto& [key, v] : fitted) {
        const Key m = without(key, drop);
        v = obsMargin[m] == 0 ? 0 : v * obsMargin[m] / fitMargin[m];
      }
    }
  }
  return fitted;
}

// Counts of a three-way table with structural zeros: whole margin groups of every two-way and
// one-way node are empty (a member of C never occurs, a pair (A, B) and a pair (B, C) never
// occur), beside scattered single zero cells. Every node's fitted counts are those of an
// independent log-linear fit with all its lower-order margins, and no word of any cell is NaN
// or infinite, however many sweeps run.
TEST_F(ModelFitTest, CountsWithEmptyGroupsMatchPlainIpfInEveryNode) {
  const uint32_t a = 3, b = 4, c = 5;
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> u(0, 40);
  auto records = completeTable({a, b, c}, [&](const auto& i) {
    const int v = u(rng);
    if (i[2] == 4) return 0;               // C member 5 empty everywhere
    if (i[0] == 1 && i[1] == 2) return 0;  // pair (A2, B3) empty
    if (i[1] == 0 && i[2] == 1) return 0;  // pair (B1, C2) empty
    return v % 7 == 0 ? 0 : v;             // single zero cells
  });
  TestCube cube({flatDim("A", a), flatDim("B", b), flatDim("C", c)}, records);
  KernelOptions o;
  o.modelType = "Counts";
  o.maxIter = 60;
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    Lattice& lattice = fit(cube, o, ALG_MULTI, mem);
    int nodes = 0;
    for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
      for (Node* n : lattice.list(d)) {
        SCOPED_TRACE(n->literal.text());
        const size_t k = static_cast<size_t>(n->literal.length());
        std::map<Key, double> observed;
        for (const Record& r : records) {
          Key key;
          for (size_t j = 0; j < k; ++j) key.push_back(r.members[n->literal.dim(j)]);
          observed[key] += r.value;
        }
        const auto expected = plainIpf(observed, k, 2000);
        const auto cells = cellsByKey(*n);
        ASSERT_EQ(cells.size(), observed.size());
        for (const auto& [key, cell] : cells) {
          ASSERT_TRUE(std::isfinite(cell.r) && std::isfinite(cell.w) && std::isfinite(cell.y));
          EXPECT_EQ(cell.y, observed.at(key));
          const double e = expected.at(key);
          ASSERT_NEAR(cell.w, e, 1e-3 * std::max(e, 1.0));
        }
        ++nodes;
      }
    }
    EXPECT_EQ(nodes, 8);
  }
}

// With many passes the detailed residuals of a complete three-way table converge to the least
// squares fit with all two-way effects: the three-way interaction of ln(1+y).
TEST_F(ModelFitTest, RepeatedPassesConvergeToTwoWayLeastSquares) {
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
  TestCube cube({flatDim("A", a), flatDim("B", b), flatDim("C", c)}, records);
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
  KernelOptions o;
  o.maxIter = 200;
  fit(cube, o);
  auto cells = detailed();
  double interaction = 0;
  for (uint32_t i = 0; i < a; ++i)
    for (uint32_t j = 0; j < b; ++j)
      for (uint32_t k = 0; k < c; ++k) {
        int I = i, J = j, K = k;
        double expect = at(i, j, k) - mean(I, J, -1) - mean(I, -1, K) - mean(-1, J, K) +
                        mean(I, -1, -1) + mean(-1, J, -1) + mean(-1, -1, K) - mean(-1, -1, -1);
        EXPECT_NEAR((cells[{i, j, k}].r), expect, 1e-4);
        interaction += std::fabs(expect);
      }
  EXPECT_GT(interaction, 0.1);  // the table really has a three-way part
}

// A sparse three-way cube with a hierarchy gives the same fit, cell for cell, whether the sorts
// and groups stay in memory or spill.
TEST_F(ModelFitTest, SmallBudgetGivesTheSameFit) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(1, 1000);
  std::vector<Record> records;
  for (uint32_t i = 1; i <= 60; ++i)
    for (uint32_t j = 1; j <= 25; ++j)
      for (uint32_t k = 1; k <= 8; ++k)
        if ((i + j + k) % 4 != 0) records.push_back({{i, j, k}, static_cast<float>(u(rng))});
  TestCube cube({flatDim("A", 60, {6}), flatDim("B", 25), flatDim("C", 8)}, records);
  KernelOptions o;
  o.maxIter = 3;
  std::vector<std::vector<CellOut>> large;
  fit(cube, o, ALG_MULTI, 64 << 20);
  for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
    for (Node* n : lattice_->list(d)) large.push_back(readNode(*n));
  }
  fit(cube, o, ALG_MULTI, 1 << 16);
  EXPECT_GT(stats_.sortRunBytes, 0);
  size_t i = 0;
  for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
    for (Node* n : lattice_->list(d)) {
      auto small = cellsByKey(*n);
      ASSERT_EQ(small.size(), large[i].size()) << n->literal.text();
      for (const CellOut& c : large[i]) {
        // Cells of a group may meet in another order: the sums agree to rounding.
        ASSERT_NEAR(small[c.key].r, c.c.r, 2e-5) << n->literal.text();
        ASSERT_EQ(small[c.key].w, c.c.w);
        ASSERT_NEAR(small[c.key].y, c.c.y, 1e-6 * std::fabs(c.c.y));
      }
      ++i;
    }
  }
}

// Nodes of one depth that share no finer node are fitted side by side, each after the earlier
// nodes it shares one with: every node file, every node's scale and the log are the same for
// every thread count and budget, with the plain, the robust and a repeated fit.
TEST_F(ModelFitTest, NodesFittedSideBySideGiveTheSameFit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(1, 1000);
  std::uniform_int_distribution<uint32_t> pick(0, 999999);
  std::vector<Record> records;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t c = pick(rng);
    records.push_back({{1 + c % 40, 1 + c / 40 % 30, 1 + c / 1200 % 20, 1 + c / 24000 % 12},
                       static_cast<float>(u(rng))});
  }
  TestCube cube({flatDim("A", 40, {8, 2}), flatDim("B", 30, {6}), flatDim("C", 20, {4}),
                 flatDim("D", 12, {3})},
                records);
  struct Case {
    const char* name;
    bool robust;
    int32_t maxIter;
  };
  for (const Case& c :
       {Case{"plain", false, 1}, Case{"robust", true, 1}, Case{"two passes", false, 2}}) {
    KernelOptions o;
    o.robust = c.robust;
    o.maxIter = c.maxIter;
    std::string first, firstLog;
    // 48 MB has room for two workers only with file buffers smaller than the largest.
    for (int64_t mem : {int64_t{1} << 16, int64_t{48} << 20, int64_t{256} << 20}) {
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::string(c.name) + " budget " + std::to_string(mem) + " threads " +
                     std::to_string(threads));
        fit(cube, o, ALG_MULTI, mem, -1, threads);
        // The larger budgets leave room for workers; a thread each is what they need.
        EXPECT_EQ(stats_.nodesOnWorkers > 0, threads > 1 && mem > (1 << 16));
        std::ostringstream all;
        for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
          for (Node* n : lattice_->list(d)) {
            const ScaleParams p = modelOf(*n).scaleParams(*n);
            all << n->literal.text() << ' ' << p.scale << ' ' << p.threshold << '\n';
            NodeReader reader(*n);
            for (const char* r; (r = reader.next());) all.write(r, n->recLen());
          }
        }
        if (first.empty()) {
          first = all.str();
          firstLog = log_.str();
        } else {
          EXPECT_TRUE(all.str() == first);
          EXPECT_EQ(log_.str(), firstLog);
        }
      }
    }
  }
}

// With a time-series algorithm the effect along the time dimension is the median of the
// residuals: rows (A) are fitted by their median over periods (T), periods by their mean.
TEST_F(ModelFitTest, TimeRuleTakesTheMedianAlongTime) {
  const double z[2][3] = {{1.0, 2.0, 9.0}, {3.0, 4.0, 4.5}};
  std::vector<Record> records;
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      records.push_back({{i + 1, j + 1}, static_cast<float>(std::expm1(z[i][j]))});
  TestCube cube({flatDim("A", 2), flatDim("T", 3)}, records);
  for (int32_t alg : {ALG_TIME_SINGLE, ALG_TIME_MULTI}) {
    fit(cube, {}, alg, 64 << 20, /*timeDim=*/1);
    // By hand: a_i = median_j z_ij; t_j = mean_i (z_ij - a_i); r = z - a - t.
    const double a[2] = {2.0, 4.0};
    auto cells = detailed();
    for (uint32_t j = 0; j < 3; ++j) {
      double t = ((z[0][j] - a[0]) + (z[1][j] - a[1])) / 2;
      for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NEAR((cells[{i, j}].r), z[i][j] - a[i] - t, 1e-4) << alg << ' ' << i << ' ' << j;
      }
    }
  }
  // Without a time dimension the time-series algorithms cannot run.
  EXPECT_THROW(fit(cube, {}, ALG_TIME_MULTI), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kInternal);
}

// The robust fit takes every effect as the median of its group's residuals: one sweep over a
// two-way table is one sweep of median polish, rows first. An outlying cell then leaves the
// effects of its row and column, and so the values expected for its neighbours, where the
// other cells put them. The 3 x 1500 table's row groups spill at the small budget, where the
// medians are selected in passes over the group.
TEST_F(ModelFitTest, RobustFitTakesEveryEffectAsAMedian) {
  for (auto [rows, cols] : {std::pair<uint32_t, uint32_t>{5, 7}, {3, 1500}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    auto y = randomTable(rows, cols, 13, 100.0, 200.0);
    y[1][2] *= 40;  // the outlier
    std::vector<std::vector<double>> z(rows, std::vector<double>(cols));
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) z[i][j] = lg(y[i][j]);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::vector<double> a(rows), b(cols);
    for (uint32_t i = 0; i < rows; ++i) a[i] = median(z[i]);
    for (uint32_t j = 0; j < cols; ++j) {
      std::vector<double> col;
      for (uint32_t i = 0; i < rows; ++i) col.push_back(z[i][j] - a[i]);
      b[j] = median(col);
    }
    TestCube cube({flatDim("A", rows), flatDim("B", cols)},
                  completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; }));
    KernelOptions o;
    o.robust = true;
    for (int64_t mem : budgets()) {
      SCOPED_TRACE(mem);
      fit(cube, o, ALG_MULTI, mem);
      auto cells = detailed();
      ASSERT_EQ(cells.size(), rows * cols);
      for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
          ASSERT_NEAR((cells[{i, j}].r), z[i][j] - a[i] - b[j], 1e-4) << i << ' ' << j;
        }
      }
      // The outlier's neighbours keep residuals of the size the noise gives them.
      EXPECT_GT((cells[{1, 2}].r), 3.0);
      EXPECT_LT(std::fabs((cells[{1, 3}].r)), 0.8);
      EXPECT_LT(std::fabs((cells[{2, 2}].r)), 0.8);
    }
  }
}

// Median polish of a (possibly sparse) two-way table of logs, computed here from the data:
// each sweep takes row effects, then column effects. A group with fewer than three present
// cells takes (n * its median + (3 - n) * the median of all cells) / 3.
using Table = std::map<std::pair<uint32_t, uint32_t>, double>;

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void polishSweep(Table& r) {
  for (int byColumn : {0, 1}) {
    std::map<uint32_t, std::vector<double>> groups;
    std::vector<double> all;
    for (const auto& [k, v] : r) {
      groups[byColumn ? k.second : k.first].push_back(v);
      all.push_back(v);
    }
    const double whole = medianOf(all);
    std::map<uint32_t, double> effect;
    for (const auto& [g, v] : groups) {
      const double n = static_cast<double>(v.size());
      effect[g] = n >= 3 ? medianOf(v) : (n * medianOf(v) + (3 - n) * whole) / 3;
    }
    for (auto& [k, v] : r) v -= effect[byColumn ? k.second : k.first];
  }
}

// The scale a log-normal node is scored with, from the residuals in its file.
double scaleFromFile(const Node& n) {
  double sumSq = 0;
  for (const CellOut& c : readNode(n)) sumSq += static_cast<double>(c.c.r) * c.c.r;
  const double df = static_cast<double>(std::max<int64_t>(n.cellCount - n.literal.length(), 1));
  return sumSq == 0 ? 1.0 : std::sqrt(sumSq / df);
}

// With several sweeps a node's scale (and so every level) comes from the residuals of the
// last sweep: a robust fit of three sweeps against median polish computed here, and every
// node of a sparse cube with hierarchies against the residuals in its file, for both fits.
TEST_F(ModelFitTest, RepeatedSweepsScoreWithTheLastSweepsResiduals) {
  const uint32_t rows = 6, cols = 8;
  auto y = randomTable(rows, cols, 29, 20.0, 400.0);
  y[2][5] *= 30;
  y[4][1] /= 12;
  Table z;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) z[{i, j}] = lg(y[i][j]);
  TestCube table({flatDim("A", rows), flatDim("B", cols)},
                 completeTable({rows, cols}, [&](const auto& i) { return y[i[0]][i[1]]; }));
  KernelOptions robust;
  robust.robust = true;
  robust.maxIter = 3;
  Table polished = z;
  for (int sweep = 0; sweep < 3; ++sweep) polishSweep(polished);
  Table once = z;
  polishSweep(once);
  double sumSq = 0, sumSqOnce = 0;
  for (const auto& [k, v] : polished) sumSq += v * v;
  for (const auto& [k, v] : once) sumSqOnce += v * v;
  const double scale = std::sqrt(sumSq / (rows * cols - 2));
  // The sweeps after the first move the residuals enough to change the scale.
  ASSERT_GT(std::fabs(std::sqrt(sumSqOnce / (rows * cols - 2)) / scale - 1), 0.003);
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    Lattice& lattice = fit(table, robust, ALG_MULTI, mem);
    auto cells = detailed();
    for (const auto& [k, v] : polished) {
      ASSERT_NEAR((cells[{k.first, k.second}].r), v, 2e-5) << k.first << ' ' << k.second;
    }
    Node& top = lattice.top();
    EXPECT_NEAR(modelOf(top).scaleParams(top).scale, scale, 1e-5 * scale);
  }

  std::mt19937 rng(17);
  std::lognormal_distribution<double> heavy(3.0, 1.4);
  std::bernoulli_distribution present(0.3);
  std::vector<Record> records;
  for (uint32_t i = 1; i <= 24; ++i)
    for (uint32_t j = 1; j <= 10; ++j)
      for (uint32_t k = 1; k <= 12; ++k)
        if (present(rng)) records.push_back({{i, j, k}, static_cast<float>(heavy(rng))});
  TestCube sparse({flatDim("P", 24, {6}), flatDim("R", 10, {3}), flatDim("M", 12, {4})}, records);
  for (bool robustFit : {false, true}) {
    SCOPED_TRACE(robustFit ? "robust" : "plain");
    KernelOptions o;
    o.robust = robustFit;
    o.maxIter = 3;
    Lattice& lattice = fit(sparse, o);
    int scored = 0;
    for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
      for (Node* n : lattice.list(d)) {
        const ScaleParams p = modelOf(*n).scaleParams(*n);
        if (!scaledNode(p.scale)) continue;
        ++scored;
        EXPECT_NEAR(p.scale, scaleFromFile(*n), 1e-5 * p.scale) << n->literal.text();
        // The threshold too comes from the last sweep's residuals alone.
        ResidualTopList last(o.thres, o.thresPercent);
        last.reset(n->cellCount);
        for (const CellOut& c : readNode(*n)) {
          if (std::isfinite(c.c.r)) last.offer(std::fabs(c.c.r));
        }
        EXPECT_EQ(p.threshold, last.threshold(p.scale, p.code)) << n->literal.text();
      }
    }
    EXPECT_GT(scored, 10);
  }
}

// In a sparse table (missing cells are absent, not zeros) a group of one or two present cells
// does not set its effect alone: it leans on the median of the whole parent. A lone large cell
// therefore keeps its deviation instead of being explained by an effect of its own.
TEST_F(ModelFitTest, SparseGroupsLeanOnTheWholeParent) {
  std::mt19937 rng(41);
  std::lognormal_distribution<double> noise(0.0, 0.25);
  std::vector<double> rowLevel, colLevel;
  std::lognormal_distribution<double> level(4.0, 1.0);
  const uint32_t rows = 14, cols = 9;
  for (uint32_t i = 0; i < rows; ++i) rowLevel.push_back(level(rng));
  for (uint32_t j = 0; j < cols; ++j) colLevel.push_back(level(rng) / 50);
  // Rows 0-9 hold five to nine cells, rows 10-12 one or two, row 13 one cell 25 times its
  // level; column 8 holds two cells only.
  std::vector<Record> records;
  Table z;
  auto put = [&](uint32_t i, uint32_t j, double factor) {
    const float v =
        static_cast<float>(std::round(100 * rowLevel[i] * colLevel[j] * noise(rng) * factor) / 100);
    records.push_back({{i + 1, j + 1}, v});
    z[{i, j}] = lg(v);
  };
  for (uint32_t i = 0; i < 10; ++i)
    for (uint32_t j = 0; j < 8; ++j)
      if ((i * 7 + j * 3) % 8 < 5 + i % 4) put(i, j, 1.0);
  put(10, 2, 1.0);
  put(11, 0, 1.0);
  put(11, 6, 1.0);
  put(12, 4, 1.0);
  put(3, 8, 1.0);
  put(7, 8, 1.0);
  put(13, 5, 25.0);
  TestCube cube({flatDim("A", rows), flatDim("B", cols)}, records);
  Table polished = z;
  polishSweep(polished);
  KernelOptions o;
  o.robust = true;
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    fit(cube, o, ALG_MULTI, mem);
    auto cells = detailed();
    ASSERT_EQ(cells.size(), z.size());
    for (const auto& [k, v] : polished) {
      ASSERT_NEAR((cells[{k.first, k.second}].r), v, 2e-5) << k.first << ' ' << k.second;
    }
    // A median of the one cell would have left it a residual of about 0.
    EXPECT_GT((cells[{13, 5}].r), 1.0);
  }
}

TEST_F(ModelFitTest, DuplicateRecordsAreSummedAndSparseCellsAreKept) {
  TestCube cube({flatDim("A", 3), flatDim("B", 3)}, {{{1, 1}, 2}, {{1, 1}, 3}, {{3, 2}, 9}});
  Lattice& lattice = fit(cube, {});
  auto top = readNode(lattice.top());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_FLOAT_EQ(top[0].c.y, 5);
  auto grand = readNode(nodeOf(lattice, {}));
  ASSERT_EQ(grand.size(), 1u);
  EXPECT_FLOAT_EQ(grand[0].c.y, 14);
  EXPECT_NEAR(grand[0].c.r, std::log1p(14.0), 1e-6);  // no effects on the grand total
}

TEST_F(ModelFitTest, SingleTakesOnlyTheFirstFinerNodeAsParent) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(1, 100);
  TestCube cube({flatDim("A", 3), flatDim("B", 4)},
                completeTable({3, 4}, [&](const auto&) { return u(rng); }));
  Lattice& lattice = fit(cube, {}, ALG_SINGLE);
  // Only one of the two one-way nodes was centred by the grand total.
  int centred = 0;
  for (Node* n : lattice.list(1)) {
    double sum = 0;
    for (const auto& c : readNode(*n)) sum += c.c.r;
    if (std::fabs(sum) < 1e-4) ++centred;
  }
  EXPECT_EQ(centred, 1);
}

TEST_F(ModelFitTest, NearlyOneToOneParentIsNeverScored) {
  // B has one member: the detailed node has as many cells as the node over A.
  TestCube cube({flatDim("A", 10), flatDim("B", 1)},
                completeTable({10, 1}, [](const auto& i) { return 1.0 + i[0]; }));
  Lattice& lattice = fit(cube, {});
  EXPECT_FALSE(modelOf(lattice.top()).active());
  EXPECT_TRUE(modelOf(nodeOf(lattice, {0})).active());
}

TEST_F(ModelFitTest, ExcludedTermsApplyOnlyToParentsOfThreePairs) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(1, 100);
  TestCube cube({flatDim("A", 3), flatDim("B", 3), flatDim("C", 3)},
                completeTable({3, 3, 3}, [&](const auto&) { return u(rng); }));
  KernelOptions o;
  o.model = "3";  // no refinement along C alone
  Lattice& lattice = fit(cube, o);
  EXPECT_NE(log_.str().find("Model contains L2 \n"), std::string::npos) << log_.str();
  // (A,B) is not fitted against ABC (ABC minus AB is C): ABC keeps the AB structure, so the
  // residuals of ABC summed over C are not zero.
  std::map<std::pair<uint32_t, uint32_t>, double> overC;
  for (const auto& c : readNode(lattice.top())) overC[{c.key[0], c.key[1]}] += c.c.r;
  double gapC = 0;
  for (const auto& [k, v] : overC) gapC += std::fabs(v);
  EXPECT_GT(gapC, 1e-3);
  // A two-way node is never excluded: (A,B) is centred over B by (A).
  std::map<uint32_t, double> abOverB;
  for (const auto& c : readNode(nodeOf(lattice, {0, 1}))) abOverB[c.key[0]] += c.c.r;
  for (const auto& [k, v] : abOverB) EXPECT_NEAR(v, 0, 1e-4);
}

TEST_F(ModelFitTest, HierarchyLevelsGroupByAncestors) {
  // A: 6 leaves under 2 groups.
  TestCube cube({flatDim("A", 6, {2}), flatDim("B", 2)},
                completeTable({6, 2}, [](const auto& i) { return 1.0 + i[0] + 10 * i[1]; }));
  Lattice& lattice = fit(cube, {});
  auto groups = readNode(nodeOf(lattice, {0}, {1}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_FLOAT_EQ(groups[0].c.y + groups[1].c.y, readNode(nodeOf(lattice, {}))[0].c.y);
  // Leaves 1, 3, 5 lie under group 7.
  EXPECT_EQ(groups[0].key[0], 7u);
  EXPECT_FLOAT_EQ(groups[0].c.y, (1 + 11) + (3 + 13) + (5 + 15));
  EXPECT_EQ(readNode(nodeOf(lattice, {0}, {2})).size(), 6u);
}

}  // namespace
