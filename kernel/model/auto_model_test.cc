// The automatic model: the per-node statistics (deviance, outliers, acceptance, degrees of
// freedom, final equation), the term selection on cubes whose structure is known, the fitted
// residuals checked against a computation from the level-0 data, and siftcore with
// "-model auto" as a process.
#include "model/auto_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "input/input_files_testing.h"
#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_stream.h"
#include "model/fit.h"
#include "model/fit_testing.h"
#include "test_support.h"

namespace {

using fittest::flatDim;
using fittest::Record;
using fittest::TestCube;
using fittest::TestDim;

// The id and first parameter of the failure `f` raises; 0 when it raises none.
template <class F>
std::pair<int, std::string> failure(F&& f) {
  try {
    f();
  } catch (const KAVFException&) {
    const char* p = KAVFException::getParam(0);
    return {KAVFException::getId(), p ? p : ""};
  }
  return {0, ""};
}

TEST(StatModelInfoTest, DevianceContributionPerModelCode) {
  struct Case {
    int32_t code;
    FittedCell c;
    double want;
  };
  const Case cases[] = {
      // r^2 / (ln y - r): ln y = 3, r = 1.
      {MODEL_LOG_NORMAL, {1.0f, 1.0f, static_cast<float>(std::exp(3.0))}, 0.5},
      // ln y - r = 0 contributes nothing.
      {MODEL_LOG_NORMAL, {0.0f, 1.0f, 1.0f}, 0.0},
      // (y - E)^2 / E with E = y / e^r = 5.
      {MODEL_NORMAL, {static_cast<float>(std::log(2.0)), 1.0f, 10.0f}, 5.0},
      // (y - w)^2 / w.
      {MODEL_COUNTS, {9.0f, 4.0f, 9.0f}, 6.25},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(StatModelInfo::contribution(c.c, c.code), c.want, 1e-5) << c.code;
  }
}

TEST(StatModelInfoTest, AcceptanceLeavesOutTheLargestContributions) {
  struct Case {
    int32_t allowed;
    std::vector<double> contributions;
    int64_t df;
    bool accepted;
    std::string trace;
  };
  const Case cases[] = {
      // 8 / 4 = 2: accepted as it is.
      {3, {5, 1, 1, 1}, 4, true, ""},
      // 56 / 6 > 5; without 40: 16 / 5 = 3.2.
      {3, {40, 12, 1, 1, 1, 1}, 6, true, "Outliers 40 \nmodel accepted after removing 1 numbers\n"},
      // 72 / 4, then 32 / 3, then 2 / 2.
      {3, {1, 40, 1, 30}, 4, true, "Outliers 40 30 \nmodel accepted after removing 2 numbers\n"},
      // Only one may be left out: 32 / 3 is still too much.
      {1, {1, 40, 1, 30}, 4, false, "Outliers 40 \n"},
      // Leaving values out never uses the last degree of freedom.
      {3, {40, 30}, 2, false, "Outliers 40 \n"},
  };
  for (const Case& c : cases) {
    std::ostringstream trace;
    StatModelInfo info(100, 0, 0, MODEL_LOG_NORMAL, &trace);
    info.setOutliersAllowed(c.allowed);
    info.start(100);
    for (double v : c.contributions) info.addContribution(v);
    EXPECT_EQ(info.accept(c.df), c.accepted) << c.trace;
    EXPECT_EQ(trace.str(), c.trace);
    EXPECT_LE(info.outliers().size(), static_cast<size_t>(c.allowed));
  }
}

TEST(StatModelInfoTest, OutliersAllowedFollowTheCellCount) {
  struct Case {
    int64_t cells;
    int32_t allowed;
  };
  const Case cases[] = {{1, 1}, {20, 1}, {21, 2}, {100, 5}, {199, 10}, {100000, 10}};
  for (const Case& c : cases) {
    StatModelInfo info(c.cells, 0, 0, MODEL_LOG_NORMAL);
    info.start(c.cells);
    EXPECT_EQ(info.outliersAllowed(), c.allowed) << c.cells;
  }
  // A non-finite contribution (the log of a measure of 0) is left out.
  StatModelInfo info(10, 0, 0, MODEL_LOG_NORMAL);
  info.start(10);
  info.process(FittedCell{0.5f, 1.0f, 0.0f});
  info.process(FittedCell{1.0f, 1.0f, static_cast<float>(std::exp(3.0))});
  EXPECT_NEAR(info.deviance(), 0.5, 1e-6);
}

// Nodes of a small lattice built by hand: a parent P (12 cells) and its terms A (4 cells) and
// B (3 cells), which has the grand total G as its own term.
struct HandNodes {
  Node p{Literal({0, 1})};
  Node a{Literal({0})};
  Node b{Literal({1})};
  Node g{Literal()};
  std::ostringstream out, trace;
  StatModelInfo* info;

  HandNodes() {
    p.cellCount = 12;
    a.cellCount = 4;
    b.cellCount = 3;
    g.cellCount = 1;
    for (Node* n : {&a, &b, &g}) {
      auto m = std::make_unique<StatModelInfo>(n->cellCount, 0, 0, MODEL_LOG_NORMAL);
      n->modelNode = std::move(m);
    }
    statInfo(b)->setChosen({&g});
    statInfo(g)->setModelDf(1);
    auto m = std::make_unique<StatModelInfo>(12, 0, 0, MODEL_LOG_NORMAL, &trace);
    info = m.get();
    info->setOut(&out);
    info->setChosen({&a, &b});
    info->setSkipCount(2);
    p.modelNode = std::move(m);
  }
};

TEST(StatModelInfoTest, StopCountsDegreesOfFreedomAndReportsTheEquation) {
  SetAggInfo("", CubeShape{{2, 2}}, std::cerr);  // literal texts: L0 A, L1 B, L01 P
  HandNodes h;
  h.info->addSkip(-1);
  EXPECT_FALSE(h.info->addFittedTerm(h.p, h.a));
  EXPECT_EQ(h.info->previousDf(), 8);  // 12 - 4: the first term costs all its cells
  EXPECT_FLOAT_EQ(h.info->merit(), 400.0f / 12);

  // B's own term G lies within A's span, so B costs 3 - 1.
  EXPECT_EQ(h.info->degreesOfFreedom(h.p, h.b), 2);
  h.info->addSkip(-1);
  h.info->start(12);
  for (int i = 0; i < 6; ++i) h.info->addContribution(1.0);  // deviance 6 on 6 df
  EXPECT_TRUE(h.info->addFittedTerm(h.p, h.b));
  EXPECT_EQ(h.info->previousDf(), 6);
  EXPECT_TRUE(h.info->active());
  EXPECT_TRUE(h.info->done());
  EXPECT_EQ(h.out.str(), "Final Eqn for L01: L0 L1\n");
  EXPECT_EQ(h.trace.str(), "Rabs val 6 df 6 merit 33.3333 accepted 1\n");
  // Reported once; later stops change nothing.
  EXPECT_TRUE(h.info->addFittedTerm(h.p, h.b));
  EXPECT_EQ(h.out.str(), "Final Eqn for L01: L0 L1\n");
}

TEST(StatModelInfoTest, AFitThatGainsTooLittleOrDoesNotHold) {
  SetAggInfo("", CubeShape{{2, 2}}, std::cerr);
  {
    // The merit from the first term, (4 * 100 - 500) / 12, leaves B no gain of 2 per degree of
    // freedom: (8 * merit - 6) / 2 < 2. B is not kept; the fit with A holds.
    HandNodes h;
    h.info->addContribution(-500);
    h.info->addSkip(-1);
    EXPECT_FALSE(h.info->addFittedTerm(h.p, h.a));
    h.info->addSkip(-1);
    h.info->start(12);
    for (int i = 0; i < 6; ++i) h.info->addContribution(1.0);
    EXPECT_TRUE(h.info->addFittedTerm(h.p, h.b));
    EXPECT_EQ(h.out.str(), "Final Eqn for L01: L0\n");
    EXPECT_TRUE(h.info->active());
  }
  {
    // One term; a deviance of 100 on 8 df stays above 5 per df after leaving out the one
    // outlier allowed: no fit.
    HandNodes h;
    h.info->setChosen({&h.a});
    h.info->setSkipCount(0);
    h.info->setOutliersAllowed(1);
    h.info->start(12);
    for (int i = 0; i < 4; ++i) h.info->addContribution(25.0);
    EXPECT_TRUE(h.info->addFittedTerm(h.p, h.a));
    EXPECT_EQ(h.out.str(), "Final Eqn for L01: No fit\n");
    EXPECT_FALSE(h.info->active());
    EXPECT_EQ(h.trace.str(), "Outliers 25 \nRabs val 100 df 8 merit 41.6667 accepted 0\n");
  }
  {
    // A term that costs every remaining degree of freedom ends the model without a fit.
    HandNodes h;
    h.a.cellCount = 12;
    h.info->addSkip(-1);
    EXPECT_TRUE(h.info->addFittedTerm(h.p, h.a));
    EXPECT_EQ(h.out.str(), "Final Eqn for L01: No fit\n");
    EXPECT_TRUE(h.info->terms().empty());
  }
}

TEST(StatModelInfoTest, FailuresOfTheTable) {
  SetAggInfo("", CubeShape{{2, 2}}, std::cerr);
  {
    StatModelInfo info(100, 0, 0, MODEL_LOG_NORMAL);
    info.setOutliersAllowed(11);
    EXPECT_EQ(failure([&] { info.start(100); }),
              std::make_pair(8200, std::string("StatModelInfo::start numOutliers")));
  }
  {
    // B's own term has more degrees of freedom than B has cells.
    HandNodes h;
    statInfo(h.g)->setModelDf(5);
    h.info->addTerm(h.a);
    EXPECT_EQ(failure([&] { h.info->degreesOfFreedom(h.p, h.b); }),
              std::make_pair(8200, std::string("StatModelInfo::degreesOfFreedom DF <0")));
  }
  {
    // A term reaches a node that chose none.
    HandNodes h;
    h.info->setChosen({});
    EXPECT_EQ(failure([&] { h.info->addFittedTerm(h.p, h.a); }),
              std::make_pair(8200, std::string("StatModelInfo::stop last node empty")));
  }
}

// ---- the model on cubes ----

// The member of a leaf `m` at level `level` of dimension `d` (levels counted from "All" = 0).
uint32_t up(const TestDim& d, uint32_t m, int level) {
  for (int l = d.levels - 1; l > level; --l) m = d.parent[m];
  return m;
}

std::vector<uint32_t> keyAt(const std::vector<TestDim>& dims, const Literal& lit,
                            const std::vector<uint32_t>& leaves) {
  std::vector<uint32_t> k;
  for (int i = 0; i < lit.length(); ++i) {
    k.push_back(up(dims[lit.dim(i)], leaves[lit.dim(i)], lit.level(i)));
  }
  return k;
}

// The residuals of node `n` straight from the level-0 data: ln(1 + measure sum) less, term by
// term in `terms` order, the mean residual of the term's group. With several iterations the terms
// of one depth are fitted that many times in turn before the next depth, except the last depth,
// after which the node's model is complete.
std::map<std::vector<uint32_t>, double> residualsFromData(const std::vector<TestDim>& dims,
                                                          const std::vector<Record>& recs,
                                                          const Node& n,
                                                          const std::vector<Node*>& chosen,
                                                          int iterations = 1) {
  std::vector<const Node*> terms;
  for (size_t i = 0; i < chosen.size();) {
    size_t j = i;
    while (j < chosen.size() && chosen[j]->literal.depth() == chosen[i]->literal.depth()) ++j;
    const int times = j == chosen.size() ? 1 : iterations;
    for (int t = 0; t < times; ++t)
      terms.insert(terms.end(), chosen.begin() + i, chosen.begin() + j);
    i = j;
  }
  std::map<std::vector<uint32_t>, double> y;
  std::map<std::vector<uint32_t>, std::vector<uint32_t>> leafOf;
  for (const Record& r : recs) {
    auto k = keyAt(dims, n.literal, r.members);
    y[k] += r.value;
    leafOf[k] = r.members;
  }
  std::map<std::vector<uint32_t>, double> res;
  for (auto& [k, v] : y) res[k] = std::log1p(v);
  for (const Node* t : terms) {
    std::map<std::vector<uint32_t>, std::pair<double, int>> group;
    for (auto& [k, r] : res) {
      auto& g = group[keyAt(dims, t->literal, leafOf[k])];
      g.first += r;
      g.second += 1;
    }
    for (auto& [k, r] : res) {
      auto& g = group[keyAt(dims, t->literal, leafOf[k])];
      r -= g.first / g.second;
    }
  }
  return res;
}

std::vector<std::string> texts(const std::vector<Node*>& nodes) {
  std::vector<std::string> t;
  for (const Node* n : nodes) t.push_back(n->literal.text());
  return t;
}

class AutoModelTest : public ::testing::Test {
 protected:
  void SetUp() override { varsift::setMessageStream(&log_); }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Exception detection's computation with the automatic model.
  void run(const std::vector<TestDim>& dims, const std::vector<Record>& recs,
           int64_t mem = 64 << 20, int iterations = 1) {
    cube_ = std::make_unique<TestCube>(dims, recs);
    log_.str("");
    SetAggInfo("", cube_->shape(), log_);
    int32_t logFlag = 1;
    currentAggInfo()->append({AggFuncInfo(AggFunc::create("avgEx"), 1, nullptr, &logFlag),
                              AggFuncInfo(AggFunc::create("sum"), 1)});
    lattice_ = std::make_unique<Lattice>(*currentAggInfo(), std::nullopt);
    RunContext ctx{*cube_, dir_.path(), mem, log_, {}};
    KernelOptions options;
    options.model = "auto";
    options.debug = "m";
    model_ = getModel(ctx, options, *lattice_, ALG_MULTI);
    ComputeSwitches sw;
    sw.writeNodeFiles = sw.aggregate = sw.fitModel = true;
    sw.ascending = model_->ascending();
    ComputeAggs(ctx, *lattice_, lattice_->topDepth(), AggSelector(), ALG_MULTI, sw, model_.get(),
                iterations);
  }
  AutoModel& model() { return dynamic_cast<AutoModel&>(*model_); }
  Node& node(const std::vector<int32_t>& dims, const std::vector<int32_t>& levels = {}) {
    return fittest::nodeOf(*lattice_, dims, levels);
  }
  size_t count(const std::string& what) const {
    size_t n = 0;
    const std::string s = log_.str();
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  varsift::testing::ScratchDir dir_;
  std::ostringstream log_;
  std::unique_ptr<TestCube> cube_;
  std::unique_ptr<Lattice> lattice_;
  std::unique_ptr<Model> model_;
};

// ln y = a_i + b_j + c_k + noise: every two-dimensional group-by is additive.
std::vector<Record> additiveCube(double noiseSd, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noiseSd);
  const double a[4] = {5, 5.5, 6, 7}, b[5] = {0, 0.3, -0.2, 0.8, 1.1}, c[3] = {0, 0.7, -0.4};
  std::vector<Record> recs;
  for (uint32_t i = 1; i <= 4; ++i) {
    for (uint32_t j = 1; j <= 5; ++j) {
      for (uint32_t k = 1; k <= 3; ++k) {
        double z = a[i - 1] + b[j - 1] + c[k - 1] + noise(rng);
        recs.push_back({{i, j, k}, static_cast<float>(std::exp(z))});
      }
    }
  }
  return recs;
}

TEST_F(AutoModelTest, AdditiveCubeGetsModelsOfItsMainEffects) {
  const std::vector<TestDim> dims = {flatDim("I", 4), flatDim("J", 5), flatDim("K", 3)};
  std::vector<Record> recs = additiveCube(0.05, 3);
  // One planted cell: (2, 3, 1) five times its value.
  for (Record& r : recs) {
    if (r.members == std::vector<uint32_t>{2, 3, 1}) r.value *= 5;
  }
  run(dims, recs);
  EXPECT_TRUE(model_->ascending() == false);

  // The grand total has no model; every two-dimensional node takes its two main effects (and
  // the grand mean after them).
  EXPECT_TRUE(statInfo(node({}))->chosen().empty());
  EXPECT_NE(log_.str().find("Final Eqn for L: No fit\n"), std::string::npos);
  const std::vector<std::vector<int32_t>> pairs = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& p : pairs) {
    Node& n = node(p);
    EXPECT_EQ(texts(statInfo(n)->chosen()), texts({&node({p[0]}), &node({p[1]}), &node({})}))
        << n.literal.text();
    EXPECT_TRUE(statInfo(n)->active()) << n.literal.text();
  }
  // The most detailed node's terms span every main effect, and its fit is accepted.
  Node& top = lattice_->top();
  const StatModelInfo& info = *statInfo(top);
  ASSERT_FALSE(info.chosen().empty());
  for (int32_t d = 0; d < 3; ++d) {
    EXPECT_TRUE(std::any_of(info.chosen().begin(), info.chosen().end(), [&](const Node* t) {
      return covers(t->literal, node({d}).literal);
    })) << d;
  }
  EXPECT_TRUE(info.active());
  EXPECT_EQ(count("Final Eqn for " + top.literal.text() + ":"), 1u);

  // Scored as exception detection scores it: the planted cell and nothing else is an exception.
  const ScaleParams params = info.scaleParams(top);
  for (const fittest::CellOut& c : fittest::readNode(top)) {
    const bool planted = c.key == std::vector<uint32_t>{2, 3, 1};
    EXPECT_EQ(exceptionLevel(c.c, params) > 1, planted) << c.key[0] << c.key[1] << c.key[2];
  }
}

TEST_F(AutoModelTest, ResidualsAreTheLogValuesLessTheChosenTermsEffects) {
  // Dimension I has a level of groups, so terms sit at several depths; values with a strong
  // interaction of I and J.
  const std::vector<TestDim> dims = {flatDim("I", 6, {2}), flatDim("J", 4), flatDim("K", 3)};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Record> recs;
  for (uint32_t i = 1; i <= 6; ++i) {
    for (uint32_t j = 1; j <= 4; ++j) {
      for (uint32_t k = 1; k <= 3; ++k) {
        double z = 4 + 0.3 * i + 0.2 * j * (i % 3) + 0.1 * k + 0.3 * u(rng);
        recs.push_back({{i, j, k}, static_cast<float>(std::round(std::exp(z)))});
      }
    }
  }
  struct Case {
    int64_t mem;
    int iterations;
  };
  std::vector<Case> cases;
  for (int64_t mem : fittest::budgets()) cases.push_back({mem, 1});
  cases.push_back({64 << 20, 3});  // "-maxIter 3": same-depth terms fitted back and forth
  std::string equations;
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.mem) + " iterations " + std::to_string(c.iterations));
    run(dims, recs, c.mem, c.iterations);
    int checked = 0;
    size_t mostUsers = 0;
    for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
      for (Node* n : lattice_->list(d)) {
        mostUsers = std::max(mostUsers, model().users(*n).size());
        const StatModelInfo& info = *statInfo(*n);
        // Nodes whose model ran through all its terms.
        if (info.chosen().empty() || info.skipCount() != 0) continue;
        auto want = residualsFromData(dims, recs, *n, info.chosen(), c.iterations);
        auto got = fittest::cellsByKey(*n);
        ASSERT_EQ(got.size(), want.size()) << n->literal.text();
        for (auto& [k, r] : want) {
          EXPECT_NEAR(got[k].r, r, 2e-4) << n->literal.text();
          EXPECT_FALSE(std::isnan(got[k].r));
        }
        ++checked;
      }
    }
    EXPECT_GE(checked, 8);
    // Some node served more users than one parent set holds.
    EXPECT_GT(mostUsers, AutoModel::kUsersPerSet);
    EXPECT_EQ(count("Final Eqn for "), static_cast<size_t>(lattice_->numNodes()));
    // Repeated passes neither count a term twice nor change the equations.
    std::string eq;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find("Final Eqn for ");
      if (at != std::string::npos) eq += line.substr(at) + '\n';
    }
    if (equations.empty()) equations = eq;
    EXPECT_EQ(eq, equations);
  }
}

TEST_F(AutoModelTest, NearlyOneToOneNodeGetsNoTerms) {
  // A's 10 leaves lie under 9 groups: the leaf level has barely more cells than the groups.
  const std::vector<TestDim> dims = {flatDim("A", 10, {9}), flatDim("B", 3)};
  std::vector<Record> recs;
  for (uint32_t a = 1; a <= 10; ++a) {
    for (uint32_t b = 1; b <= 3; ++b) recs.push_back({{a, b}, static_cast<float>(50 + a * b)});
  }
  run(dims, recs);
  Node& leaves = node({0}, {2});
  EXPECT_TRUE(statInfo(leaves)->chosen().empty());
  EXPECT_FALSE(statInfo(leaves)->active());
  EXPECT_NE(log_.str().find("Final Eqn for " + leaves.literal.text() + ": No fit\n"),
            std::string::npos);
  // It is nobody's user either.
  for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
    for (Node* n : lattice_->list(d)) {
      const auto& users = model().users(*n);
      EXPECT_EQ(std::find(users.begin(), users.end(), &leaves), users.end());
    }
  }
}

TEST_F(AutoModelTest, DegenerateCubesFinishWithoutUndefinedNumbers) {
  struct Case {
    std::string name;
    std::vector<TestDim> dims;
    std::vector<Record> recs;
  };
  std::vector<Record> zeros, negative, sparse;
  for (uint32_t a = 1; a <= 4; ++a) {
    for (uint32_t b = 1; b <= 3; ++b) {
      zeros.push_back({{a, b}, 0.0f});
      negative.push_back({{a, b}, -static_cast<float>(a * 10 + b)});
      if (a == b) sparse.push_back({{a, b}, static_cast<float>(a)});
    }
  }
  const std::vector<Case> cases = {
      {"single cell", {flatDim("A", 1)}, {{{1}, 5.0f}}},
      {"single dimension", {flatDim("A", 6, {2})}, {{{1}, 1}, {{2}, 2}, {{3}, 4}, {{4}, 8}}},
      {"all zero", {flatDim("A", 4), flatDim("B", 3)}, zeros},
      {"negative", {flatDim("A", 4), flatDim("B", 3)}, negative},
      {"diagonal", {flatDim("A", 4), flatDim("B", 3)}, sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_THROW(run(c.dims, c.recs)) << log_.str();
    for (int32_t d = 0; d <= lattice_->topDepth(); ++d) {
      for (Node* n : lattice_->list(d)) {
        const StatModelInfo& info = *statInfo(*n);
        EXPECT_TRUE(info.reported()) << n->literal.text();
        EXPECT_FALSE(std::isnan(info.deviance())) << n->literal.text();
        const ScaleParams params = info.scaleParams(*n);
        for (const fittest::CellOut& cell : fittest::readNode(*n)) {
          EXPECT_TRUE(std::isfinite(cell.c.r)) << n->literal.text();
          EXPECT_GE(exceptionLevel(cell.c, params), 1);
        }
      }
    }
  }
}

// ---- siftcore as a process ----

TEST(AutoModelProcessTest, SiftcoreWithModelAutoFindsThePlantedCell) {
  using kernel_testing::dataDesc;
  using kernel_testing::dataRecord;
  using kernel_testing::hierRecord;
  using varsift::testing::readFile;
  using varsift::testing::writeFile;
  varsift::testing::ScratchDir dir;
  // A: 12 leaves (items 1..12) under groups 101..103; B: 8 members (21..28); C: 3 (31..33).
  std::string hier;
  for (int a = 1; a <= 12; ++a) hier += hierRecord({a, 101 + (a - 1) % 3});
  writeFile(dir.file("hier_A"), hier);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 0.05);
  std::string data;
  for (int a = 1; a <= 12; ++a) {
    for (int b = 21; b <= 28; ++b) {
      for (int c = 31; c <= 33; ++c) {
        double z = 6 + 0.1 * a - 0.2 * (b - 20) + 0.3 * (c - 31) + noise(rng) +
                   (a == 5 && b == 23 && c == 32 ? 2.0 : 0.0);
        std::ostringstream v;
        v << std::round(std::expm1(z));
        data += dataRecord({a, b, c}, v.str());
      }
    }
  }
  writeFile(dir.file("dat"), data);
  writeFile(dir.file("par"),
            "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 3\r\n\r\n"
            "A 1\r\nDefault -1\r\n" +
                dir.file("hier_A") +
                "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n"
                "B 1\r\nDefault 0\r\n\r\n\r\nC 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\n"
                "MaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" +
                dataDesc(dir.file("dat"), 3));
  for (const char* type : {"Log_normal", "Normal", "Counts"}) {
    SCOPED_TRACE(type);
    auto r = varsift::testing::runProgram(
        varsift::testing::builtProgram("kernel/siftcore"),
        {"-par", dir.file("par"), "-space", dir.path() + "/", "-model", "auto", "-modelType", type,
         "-debug", "m", "-logfile", dir.file("log")});
    const std::string log = readFile(dir.file("log"));
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("Final Eqn for "), std::string::npos);
    EXPECT_NE(log.find("Select terms: "), std::string::npos);
    const std::string result = readFile(dir.path() + "/Exceptions");
    EXPECT_EQ(result.find("nan"), std::string::npos) << result;
    EXPECT_EQ(result.find("inf"), std::string::npos) << result;
    if (std::string(type) == "Log_normal") {
      EXPECT_NE(result.find("\n     5\t    23\t    32\t"), std::string::npos) << result;
    }
  }
}

// A complete cube from the benchmark generator (10 x 10 x 8 x 5 leaves, every cell present)
// with ten planted deviations of a factor 10 up or down.
TEST(AutoModelProcessTest, GeneratedCubeWithPlantedDeviations) {
  const std::string gencube = varsift::testing::builtProgram("bench/kernel/gencube");
  if (access(gencube.c_str(), X_OK) != 0) GTEST_SKIP() << "gencube is not built";
  varsift::testing::ScratchDir dir;
  auto g = varsift::testing::runProgram(
      gencube, {"--dir", dir.path(), "--name", "dense", "--fanouts", "2x5,2x5,2x4,5", "--cells",
                "4000", "--deviations", "10"});
  ASSERT_EQ(g.status, 0) << g.err;
  auto r = varsift::testing::runProgram(
      varsift::testing::builtProgram("kernel/siftcore"),
      {"-par", dir.file("par_dense"), "-space", dir.path() + "/", "-resFile", dir.file("res"),
       "-model", "auto", "-logfile", dir.file("log")});
  ASSERT_EQ(r.status, 0) << varsift::testing::readFile(dir.file("log"));
  const std::string result = varsift::testing::readFile(dir.file("res"));
  EXPECT_EQ(result.find("nan"), std::string::npos);
  EXPECT_EQ(result.find("inf"), std::string::npos);
  std::ifstream planted(dir.file("planted_dense"));
  int found = 0, total = 0;
  for (int a, b, c, d; planted >> a >> b >> c >> d;) {
    std::string rest;
    std::getline(planted, rest);
    ++total;
    const std::string key = "\n" + kernel_testing::item(a) + "\t" + kernel_testing::item(b) + "\t" +
                            kernel_testing::item(c) + "\t" + kernel_testing::item(d) + "\t";
    size_t at = result.find(key);
    if (at != std::string::npos && std::stoi(result.substr(at + key.size())) >= 5) ++found;
  }
  EXPECT_EQ(total, 10);
  // Two of the cells lie side by side in one row; the default model misses one of them too.
  EXPECT_GE(found, 9) << result;
}

}  // namespace
