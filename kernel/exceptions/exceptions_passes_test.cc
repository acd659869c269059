// The "-summary" and "-var" passes, checked against levels and groups computed in the test from
// the fitted most detailed cells, under a large and a small memory budget.
#include "exceptions/exceptions_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "exceptions/detection.h"
#include "kavf_temp.h"
#include "message_stream.h"
#include "model/fit_testing.h"
#include "test_support.h"

using namespace fittest;

namespace {

using Key = std::vector<uint32_t>;

// 20 x 15 x 10 cells of additive log effects with noise, a few planted deviations and one
// exceptional row (a = 7, c = 2) along B.
std::vector<Record> cube(double noiseSd) {
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0, noiseSd);
  std::vector<Record> out;
  for (uint32_t i = 1; i <= 20; ++i)
    for (uint32_t j = 1; j <= 15; ++j)
      for (uint32_t k = 1; k <= 10; ++k) {
        double z = 6 + 0.05 * i - 0.03 * j + 0.1 * k + noise(rng);
        if ((i == 3 && j == 4 && k == 5) || (i == 12 && j == 1 && k == 9)) z += 2.5;
        if (i == 7 && k == 2) z += 1.0;
        out.push_back({{i, j, k}, static_cast<float>(std::round(std::expm1(z)))});
      }
  return out;
}

class PassesTest : public ::testing::Test {
 protected:
  void SetUp() override { varsift::setMessageStream(&log_); }
  void TearDown() override {
    passes_.reset();
    lattice_.reset();
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  void fit(int64_t mem) {
    passes_.reset();
    lattice_.reset();
    cube_ = std::make_unique<TestCube>(
        std::vector<TestDim>{flatDim("A", 20), flatDim("B", 15), flatDim("C", 10)}, cube(0.2));
    SetAggInfo("", cube_->shape(), log_);
    KernelOptions o;
    o.thres = 1.0f;  // many exceptions of low levels
    o.memBytes = mem;
    ctx_ = std::make_unique<RunContext>(RunContext{*cube_, dir_.path() + "/", mem, log_, {}});
    lattice_ = fitLattice(*ctx_, o, ALG_MULTI);
    passes_ = std::make_unique<ExceptionPasses>(*ctx_, *lattice_);
  }

  // The levels of the most detailed cells.
  std::map<Key, int32_t> detailedLevels() {
    std::map<Key, int32_t> out;
    const ScaleParams params = nodeScale(lattice_->top());
    for (const CellOut& c : readNode(lattice_->top())) out[c.key] = exceptionLevel(c.c, params);
    return out;
  }

  // The values of a pass for every cell of a node, read in key order.
  static std::map<Key, float> values(const KeyedValues* v, const Node& node) {
    std::map<Key, float> out;
    if (!v) return out;
    KeyedValuesReader reader(*v);
    for (const auto& [key, c] : cellsByKey(node)) {
      out[key] = reader.valueFor(reinterpret_cast<const char*>(key.data()), -1.0f);
    }
    return out;
  }

  varsift::testing::ScratchDir dir_;
  std::ostringstream log_;
  std::unique_ptr<TestCube> cube_;
  std::unique_ptr<RunContext> ctx_;
  std::unique_ptr<Lattice> lattice_;
  std::unique_ptr<ExceptionPasses> passes_;
};

// Every cell's in-exception is the largest level of the most detailed cells it aggregates.
TEST_F(PassesTest, SummaryCarriesTheLargestDetailedLevel) {
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    fit(mem);
    passes_->runSummary();
    const auto levels = detailedLevels();
    int32_t highest = 0;
    for (const auto& [k, l] : levels) highest = std::max(highest, l);
    ASSERT_GE(highest, 8);  // the planted cells
    EXPECT_NE(log_.str().find("Summary time "), std::string::npos);
    int nodes = 0;
    for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
      for (Node* n : lattice_->list(d)) {
        auto got = values(passes_->inExceptions(*n), *n);
        ASSERT_EQ(got.size(), static_cast<size_t>(n->cellCount)) << n->literal.text();
        // Flat dimensions: a coarser cell holds the detailed cells with its members.
        std::map<Key, int32_t> want;
        for (const auto& [k, l] : levels) {
          Key sub;
          for (int p = 0; p < n->literal.length(); ++p) sub.push_back(k[n->literal.dim(p)]);
          want[sub] = std::max(want[sub], l);
        }
        for (const auto& [k, v] : got) EXPECT_EQ(v, want[k]) << n->literal.text();
        ++nodes;
      }
    }
    EXPECT_EQ(nodes, 8);
  }
}

// varEx of a most detailed cell is the mean over its three two-way terms of the mean
// (level - 1) of the cells in its group of that term.
TEST_F(PassesTest, VarIsTheMeanLevelOfTheCellsGroups) {
  for (int64_t mem : budgets()) {
    SCOPED_TRACE(mem);
    fit(mem);
    passes_->runVar();
    const auto levels = detailedLevels();
    std::map<Key, double> ab, ac, bc;
    for (const auto& [k, l] : levels) {
      ab[{k[0], k[1]}] += (l - 1) / 10.0;
      ac[{k[0], k[2]}] += (l - 1) / 15.0;
      bc[{k[1], k[2]}] += (l - 1) / 20.0;
    }
    auto got = values(passes_->varEx(lattice_->top()), lattice_->top());
    ASSERT_EQ(got.size(), levels.size());
    double largest = 0;
    for (const auto& [k, v] : got) {
      const double want = (ab[{k[0], k[1]}] + ac[{k[0], k[2]}] + bc[{k[1], k[2]}]) / 3;
      ASSERT_NEAR(v, want, 1e-4) << k[0] << ' ' << k[1] << ' ' << k[2];
      largest = std::max(largest, want);
    }
    EXPECT_GT(largest, 0.3);  // the exceptional row raises its cells' context
    // The grand total has no terms and so no values.
    EXPECT_EQ(passes_->varEx(*lattice_->list(0)[0]), nullptr);
  }
}

}  // namespace
