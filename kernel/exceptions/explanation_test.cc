// Explanations: the coefficients that the pass leaves in every cell against the fitted
// residuals read straight from the node files, the choice of the pair of terms on hand-made
// coefficient states, a cube with one planted deviation, and the failures.
#include "exceptions/explanation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "exceptions/exceptions_run.h"
#include "input/cube.h"
#include "input/input_files_testing.h"
#include "kavf_temp.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "message_stream.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using kernel_testing::failureOf;

// A cube of balanced hierarchies held in memory. Dimension d has `groups` members on the level
// below "All" (none: leaves directly under "All") and `leaves` leaves under each of them.
// Member 1 is "All", then the groups, then the leaves.
class TreeCube : public CubeSource {
 public:
  struct Dim {
    std::string name;
    int groups;
    int leaves;
    std::vector<std::string> levelNames;  // leaf level first
    std::vector<uint32_t> parent;         // by member number
    std::vector<uint32_t> leafMembers;
  };

  explicit TreeCube(std::vector<Dim> dims) : dims_(std::move(dims)) {
    for (Dim& d : dims_) {
      d.parent = {0, 0};
      std::vector<uint32_t> tops = {1};
      if (d.groups > 0) {
        tops.clear();
        for (int g = 0; g < d.groups; ++g) {
          tops.push_back(static_cast<uint32_t>(d.parent.size()));
          d.parent.push_back(1);
        }
      }
      for (uint32_t t : tops) {
        for (int l = 0; l < d.leaves; ++l) {
          d.leafMembers.push_back(static_cast<uint32_t>(d.parent.size()));
          d.parent.push_back(t);
        }
      }
    }
  }

  int numDimensions() const override { return static_cast<int>(dims_.size()); }
  int32_t levelCount(int d) const override { return dims_[d].groups > 0 ? 3 : 2; }
  std::string dimensionName(int d) const override { return dims_[d].name; }
  uint32_t numMembers(int d) const override {
    return static_cast<uint32_t>(dims_[d].parent.size() - 1);
  }
  uint32_t parent(int d, uint32_t m) const override {
    return m < dims_[d].parent.size() ? dims_[d].parent[m] : 0;
  }
  std::string displayName(int d, uint32_t m) const override {
    return dims_[d].name + std::to_string(m);
  }
  std::unique_ptr<RecordSource> openCells() override { return std::make_unique<Cells>(*this); }

  uint32_t climb(int d, uint32_t m, int up) const {
    while (up-- > 0) m = dims_[d].parent[m];
    return m;
  }
  const Dim& dim(int d) const { return dims_[d]; }

  // One cell per combination of leaves with the value f(leaf indexes).
  template <class F>
  void fill(F&& f) {
    cells.clear();
    std::vector<int> at(dims_.size(), 0);
    for (;;) {
      std::vector<uint32_t> key;
      for (size_t d = 0; d < dims_.size(); ++d) key.push_back(dims_[d].leafMembers[at[d]]);
      cells.emplace_back(key, static_cast<float>(f(at)));
      size_t d = 0;
      while (d < dims_.size() && ++at[d] == static_cast<int>(dims_[d].leafMembers.size())) {
        at[d++] = 0;
      }
      if (d == dims_.size()) break;
    }
  }

  std::vector<std::pair<std::vector<uint32_t>, float>> cells;

 private:
  class Cells : public RecordSource {
   public:
    explicit Cells(const TreeCube& c) : c_(c), rec_(4 * c.dims_.size() + 4) {}
    const char* next() override {
      if (i_ == c_.cells.size()) return nullptr;
      const auto& [key, v] = c_.cells[i_++];
      std::memcpy(rec_.data(), key.data(), 4 * key.size());
      std::memcpy(rec_.data() + 4 * key.size(), &v, 4);
      return rec_.data();
    }

   private:
    const TreeCube& c_;
    size_t i_ = 0;
    std::vector<char> rec_;
  };

  std::vector<Dim> dims_;
};

using Key = std::vector<uint32_t>;

Key keyOf(const char* rec, int n) {
  Key k(n);
  if (n > 0) std::memcpy(k.data(), rec, 4 * static_cast<size_t>(n));  // none for the total
  return k;
}

float wordAt(const char* p, int i) {
  float v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

class ExplanationTest : public ::testing::Test {
 protected:
  void SetUp() override { varsift::setMessageStream(&log_); }
  void TearDown() override {
    explanation_.reset();
    lattice_.reset();
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Fits the cube as exception detection does with explanations (the residual of the log
  // measure and the measure sum, algorithm "single") and keeps every node's fitted words.
  void fit(TreeCube& cube) {
    cube_ = &cube;
    SetAggInfo("", cube.shape(), log_);
    int32_t logFlag = 1;
    currentAggInfo()->append({AggFuncInfo(AggFunc::create("avgEx"), 1, nullptr, &logFlag),
                              AggFuncInfo(AggFunc::create("sum"), 1)});
    lattice_ = std::make_unique<Lattice>(*currentAggInfo(), std::nullopt);
    ctx_ = std::make_unique<RunContext>(RunContext{cube, dir_.path(), 1 << 20, log_, {}});
    ComputeSwitches sw;
    sw.writeNodeFiles = sw.aggregate = sw.fitModel = true;
    ComputeAggs(*ctx_, *lattice_, lattice_->topDepth(), AggSelector(), ALG_SINGLE, sw, nullptr, 1);
    fitted_.clear();
    forEachNode([&](Node& n) {
      NodeReader reader(n);
      const int k = n.literal.length();
      for (const char* r; (r = reader.next());) {
        fitted_[&n][keyOf(r, k)] = {wordAt(r + 4 * k, 0), wordAt(r + 4 * k, 1),
                                    wordAt(r + 4 * k, 2)};
      }
    });
  }

  void explain() {
    explanation_ = std::make_unique<Explanation>(*ctx_, *lattice_, *currentAggInfo());
  }

  template <class F>
  void forEachNode(F&& f) {
    for (int d = 0; d <= lattice_->topDepth(); ++d) {
      for (Node* n : lattice_->list(d)) f(*n);
    }
  }

  Node& nodeOf(const std::vector<int32_t>& dims, const std::vector<int32_t>& levels) {
    Literal want(dims, levels);
    Node* found = nullptr;
    forEachNode([&](Node& n) {
      if (n.literal == want) found = &n;
    });
    EXPECT_NE(found, nullptr);
    return *found;
  }

  // The member of cell `key` of node `n` on the level of `term`'s pair for dimension d.
  Key project(const Node& n, const Key& key, const Literal& term) const {
    Key out;
    for (int j = 0; j < term.length(); ++j) {
      for (int i = 0; i < n.literal.length(); ++i) {
        if (n.literal.dim(i) == term.dim(j)) {
          out.push_back(cube_->climb(term.dim(j), key[i], n.literal.level(i) - term.level(j)));
        }
      }
    }
    return out;
  }

  varsift::testing::ScratchDir dir_;
  std::ostringstream log_;
  TreeCube* cube_ = nullptr;
  std::unique_ptr<RunContext> ctx_;
  std::unique_ptr<Lattice> lattice_;
  std::unique_ptr<Explanation> explanation_;
  // Residual, weight and measure sum of every cell after the fit.
  std::map<const Node*, std::map<Key, std::array<float, 3>>> fitted_;
};

TreeCube threeDims(int g0, int l0, int g1, int l1, int g2, int l2) {
  return TreeCube({{"Product", g0, l0, {"Product", "Category"}, {}, {}},
                   {"Region", g1, l1, {"Region", "Area"}, {}, {}},
                   {"Month", g2, l2, {"Month", "Quarter"}, {}, {}}});
}

TEST_F(ExplanationTest, EveryCellCarriesTheResidualsOfTheCellsThatContainIt) {
  TreeCube cube = threeDims(2, 2, 2, 3, 1, 3);
  cube.fill([](const std::vector<int>& at) {
    return 10.0 + 7 * at[0] + 3 * at[1] * at[1] + 5 * ((at[0] + 2 * at[2]) % 3) + at[1] * at[2];
  });
  fit(cube);
  explain();
  int nodes = 0;
  int64_t cells = 0;
  forEachNode([&](Node& n) {
    SCOPED_TRACE(n.literal.text());
    ++nodes;
    // The terms: every node of a lower depth whose levels the node's levels cover.
    const std::vector<Node*>& terms = explanation_->terms(n);
    std::set<const Node*> want;
    forEachNode([&](Node& c) {
      if (c.literal.depth() >= n.literal.depth()) return;
      bool inside = true;
      for (int j = 0; j < c.literal.length(); ++j) {
        bool has = false;
        for (int i = 0; i < n.literal.length(); ++i) {
          has |= n.literal.dim(i) == c.literal.dim(j) && n.literal.level(i) >= c.literal.level(j);
        }
        inside &= has;
      }
      if (inside) want.insert(&c);
    });
    EXPECT_EQ(std::set<const Node*>(terms.begin(), terms.end()), want);
    ASSERT_EQ(terms.size(), want.size());

    const AggInfo& layout = explanation_->layout(n);
    ASSERT_EQ(n.layout, &layout);
    ASSERT_EQ(layout.blockSize(), 12 + 4 * static_cast<int>(terms.size() + 3));
    const auto& before = fitted_[&n];
    NodeReader reader(n);
    const int k = n.literal.length();
    size_t seen = 0;
    for (const char* r; (r = reader.next()); ++seen) {
      Key key = keyOf(r, k);
      const char* block = r + 4 * k;
      auto it = before.find(key);
      ASSERT_NE(it, before.end());
      // The fitted words are kept as they were.
      for (int w = 0; w < 3; ++w) EXPECT_EQ(wordAt(block, w), it->second[w]);
      const char* s = block + explanation_->stateOffset();
      EXPECT_EQ(wordAt(s, 0), 3.0f + terms.size());
      EXPECT_EQ(wordAt(s, 1), it->second[0]);
      double sum = it->second[0];
      for (size_t t = 0; t < terms.size(); ++t) {
        const float want = fitted_[terms[t]].at(project(n, key, terms[t]->literal))[0];
        EXPECT_FLOAT_EQ(wordAt(s, 3 + static_cast<int>(t)), want) << terms[t]->literal.text();
        sum += want;
      }
      EXPECT_NEAR(wordAt(s, 2), sum, 1e-4 * (1 + std::fabs(sum)));
    }
    EXPECT_EQ(seen, before.size());
    cells += static_cast<int64_t>(seen);
  });
  EXPECT_EQ(nodes, 27);
  EXPECT_GT(cells, 100);
}

TEST_F(ExplanationTest, ASelectivePassExplainsItsCellsAsTheFullPass) {
  TreeCube cube = threeDims(2, 3, 1, 4, 2, 2);
  cube.fill([](const std::vector<int>& at) {
    return 20.0 + 9 * ((at[0] * 5 + at[1] * 3 + at[2] * 7) % 11) + 4 * at[1];
  });
  fit(cube);
  // About a third of every node's cells, chosen by their keys.
  auto chosen = [](const Node& n, const char* cell) {
    uint32_t sum = 0;
    for (int i = 0; i < n.literal.length(); ++i) {
      uint32_t m;
      std::memcpy(&m, cell + 4 * i, 4);
      sum += m;
    }
    return sum % 3 == 0;
  };
  // The selective pass leaves the fitted files as they are, so the full pass can follow.
  Explanation selective(*ctx_, *lattice_, *currentAggInfo(), chosen);
  explain();
  int compared = 0, defaults = 0;
  forEachNode([&](Node& n) {
    SCOPED_TRACE(n.literal.text());
    explanation_->initNode(n);
    selective.initNode(n);
    NodeReader reader(n);
    for (const char* r; (r = reader.next());) {
      float vFull = 0, vSel = 0;
      const ExplnLists full = explanation_->getExpln(n, r, &vFull);
      const ExplnLists sel = selective.getExpln(n, r, &vSel);
      EXPECT_EQ(vSel, vFull);
      if (chosen(n, r)) {
        ++compared;
        EXPECT_EQ(sel.one, full.one);
        EXPECT_EQ(sel.two, full.two);
      } else if (sel.one != full.one || sel.two != full.two) {
        // Neither chosen nor containing a chosen cell: the default lists.
        ++defaults;
        EXPECT_EQ(sel.one, std::vector<int32_t>{0});
        EXPECT_EQ(sel.two,
                  n.literal.length() > 1 ? std::vector<int32_t>{1} : std::vector<int32_t>{});
      }
    }
  });
  EXPECT_GT(compared, 50);
  EXPECT_GT(defaults, 10);
}

TEST_F(ExplanationTest, ASelectionBeyondTheMemoryBudgetExplainsEveryCell) {
  TreeCube cube = threeDims(2, 2, 1, 3, 1, 2);
  cube.fill([](const std::vector<int>& at) { return 10.0 + 3 * at[0] + at[1] * at[2]; });
  fit(cube);
  ctx_->memBytes = 20;  // less than the keys of one cell and the cells containing it
  Explanation e(*ctx_, *lattice_, *currentAggInfo(), [](const Node&, const char*) { return true; });
  EXPECT_NE(log_.str().find("Explanations: the selected cells exceed the memory budget; all "
                            "cells are explained\n"),
            std::string::npos);
  // The fitted files themselves now carry the coefficients.
  Node& top = lattice_->top();
  EXPECT_EQ(top.layout, &e.layout(top));
  NodeReader reader(top);
  const char* r = reader.next();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(wordAt(r + 12 + e.stateOffset(), 0), 3.0f + e.terms(top).size());
}

// Products (2 categories of 3), regions (2 areas of 3), months (2 quarters of 3), each leaf with
// a multiplicative effect; product 4 in region 1 sells `factor` times its expected value in the
// months from `fromMonth` on. The cells of that product and region in the node that carries the
// deviation are its largest residuals, and their sentences name the levels along which they
// deviate and what they are compared with.
TEST_F(ExplanationTest, APlantedDeviationIsExplainedByTheLevelsThatCarryIt) {
  struct Case {
    double factor;
    int fromMonth;                // the deviation runs from this month on
    std::vector<int32_t> levels;  // the node that carries it: Product, Region[, Month] levels
    std::vector<std::string> sentences;  // of the planted cells, in key order
  };
  const Case cases[] = {
      // In every month: the product-region cell deviates; it is high (low) along the regions
      // compared to the other products.
      {8.0, 0, {2, 2}, {" Relative revenue along [Region] high compared to other [Product]"}},
      {1 / 8.0, 0, {2, 2}, {" Relative revenue along [Region] low compared to other [Product]"}},
      // In the second quarter only: the quarter cells of that product and region deviate, the
      // first quarter low and the second high compared to the other products.
      {8.0,
       3,
       {2, 2, 1},
       {" Relative revenue along [Quarter] low compared to other [Product]",
        " Relative revenue along [Quarter] high compared to other [Product]"}},
      {1 / 8.0,
       3,
       {2, 2, 1},
       {" Relative revenue along [Quarter] high compared to other [Product]",
        " Relative revenue along [Region] low compared to other [Product]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.factor) + " from month " + std::to_string(c.fromMonth));
    TreeCube cube = threeDims(2, 3, 2, 3, 2, 3);
    const double pe[] = {1.0, 1.6, 0.7, 1.2, 0.9, 1.4};
    const double re[] = {1.1, 0.8, 1.3, 0.9, 1.2, 1.0};
    const double me[] = {0.9, 1.0, 1.2, 1.1, 0.8, 1.05};
    cube.fill([&](const std::vector<int>& at) {
      double v = 200.0 * pe[at[0]] * re[at[1]] * me[at[2]];
      if (at[0] == 4 && at[1] == 1 && at[2] >= c.fromMonth) v *= c.factor;
      return std::round(v);
    });
    fit(cube);
    explain();
    std::vector<int32_t> dims = {0, 1, 2};
    dims.resize(c.levels.size());
    Node& node = nodeOf(dims, c.levels);
    explanation_->initNode(node);
    const uint32_t product = cube.dim(0).leafMembers[4];
    const uint32_t region = cube.dim(1).leafMembers[1];
    const int k = node.literal.length();
    // The cells of the node by the size of their residual; the planted ones lead.
    std::vector<std::pair<float, Key>> bySize;
    for (const auto& [key, words] : fitted_[&node]) bySize.emplace_back(std::fabs(words[0]), key);
    std::sort(bySize.rbegin(), bySize.rend());
    NodeReader reader(node);
    std::vector<std::string> got;
    for (const char* r; (r = reader.next());) {
      Key key = keyOf(r, k);
      if (key[0] != product || key[1] != region) continue;
      EXPECT_LT(std::find_if(bySize.begin(), bySize.end(),
                             [&](const auto& e) { return e.second == key; }) -
                    bySize.begin(),
                static_cast<std::ptrdiff_t>(c.sentences.size()));
      float v = 0;
      const ExplnLists& lists = explanation_->getExpln(node, r, &v);
      EXPECT_EQ(v, fitted_[&node][key][0]);
      got.push_back(Explanation::sentence(
          node.literal, *currentAggInfo(), lists, v,
          [&](int32_t d, int32_t i) { return cube.dim(d).levelNames.at(i); }));
      EXPECT_NE(got.back().find(v < 0 ? "] low " : "] high "), std::string::npos);
    }
    EXPECT_EQ(got, c.sentences);
    TearDown();
    SetUp();
  }
}

// A cube of three flat dimensions A, B, C (two leaves each): the most detailed node ABC has the
// terms AB, AC, BC, A, B, C and the grand total.
class PairChoiceTest : public ExplanationTest {
 protected:
  void build(int timeDim) {
    cube_ = std::make_unique<TreeCube>(std::vector<TreeCube::Dim>{
        {"A", 0, 2, {"a"}, {}, {}}, {"B", 0, 2, {"b"}, {}, {}}, {"C", 0, 2, {"c"}, {}, {}}});
    cube_->fill([](const std::vector<int>& at) { return 5 + at[0] + 2 * at[1] + 3 * at[2]; });
    fit(*cube_);
    currentAggInfo()->setTimeDim(timeDim);
    explain();
  }

  // A coefficient state of the top node: the cell's residual v and the residual of every term,
  // named by its dimensions ("" the grand total).
  std::vector<float> state(float v, const std::map<std::string, float>& residuals) {
    const std::vector<Node*>& terms = explanation_->terms(lattice_->top());
    std::vector<float> s(3 + terms.size(), 0.0f);
    s[0] = 3.0f + terms.size();
    s[1] = s[2] = v;
    for (size_t k = 0; k < terms.size(); ++k) {
      std::string name;
      for (int32_t d : terms[k]->literal.dims()) name += static_cast<char>('A' + d);
      s[3 + k] = residuals.at(name);
      s[2] += s[3 + k];
    }
    return s;
  }

  std::unique_ptr<TreeCube> cube_;
};

TEST_F(PairChoiceTest, CandidateAndTieRules) {
  // Positions count from the end of ABC: C 0, B 1, A 2. A pair (i, j) gives list one from the
  // dimensions that term i lacks and list two from those that j lacks beyond them. The union
  // of two terms' sub-lattices leaves out some terms; the pair is as far from the total as the
  // residuals it leaves out, and leaves the cell F = v + those residuals.
  struct Case {
    const char* what;
    int timeDim;
    float v;
    std::map<std::string, float> r;
    std::vector<int32_t> one, two;
  };
  const Case cases[] = {
      {"closest: AB+AC leaves out BC only",
       -1,
       1.0f,
       {{"AB", 0.2f},
        {"AC", 0.1f},
        {"BC", 0.01f},
        {"A", 0.05f},
        {"B", 0.05f},
        {"C", 0.05f},
        {"", 0.05f}},
       {0},
       {1}},
      {"a negative cell: F has its sign",
       -1,
       -0.4f,
       {{"AB", 0.2f},
        {"AC", 0.1f},
        {"BC", 0.01f},
        {"A", 0.05f},
        {"B", 0.05f},
        {"C", 0.05f},
        {"", 0.05f}},
       {0},
       {1}},
      {"AB+AC would leave F = -0.5: AB+C is next",
       -1,
       1.0f,
       {{"AB", 6}, {"AC", 4}, {"BC", -1.5f}, {"A", 0.4f}, {"B", 0.7f}, {"C", 0.2f}, {"", 0.1f}},
       {0},
       {2, 1}},
      {"AB+AC would leave F = 0.05 v, below a tenth: AB+C is next",
       -1,
       1.0f,
       {{"AB", 6}, {"AC", 4}, {"BC", -0.95f}, {"A", 0.4f}, {"B", 0.7f}, {"C", 0.2f}, {"", 0.1f}},
       {0},
       {2, 1}},
      {"more than 1 % closer: AB+AC stays before AB+BC",
       -1,
       1.0f,
       {{"AB", 5}, {"AC", 0.2f}, {"BC", 0.1f}, {"A", 3}, {"B", 3}, {"C", 3}, {"", 0.1f}},
       {0},
       {1}},
      {"within 1 %, as many pairs: the later AB+BC wins",
       -1,
       1.0f,
       {{"AB", 5}, {"AC", 0.1005f}, {"BC", 0.1f}, {"A", 3}, {"B", 3}, {"C", 3}, {"", 0.1f}},
       {0},
       {2}},
      {"within 1 %, the best has fewer pairs: AB+C stays before the later AC+BC",
       -1,
       1.0f,
       {{"AB", 0.1f},
        {"AC", 0.6f},
        {"BC", -0.4995f},
        {"A", 0.2f},
        {"B", 0.9f},
        {"C", 0.3f},
        {"", 0.05f}},
       {0},
       {2, 1}},
      {"no candidate: the default lists",
       -1,
       1.0f,
       {{"AB", -2}, {"AC", -2}, {"BC", -2}, {"A", -0.5f}, {"B", -0.5f}, {"C", -0.5f}, {"", 0}},
       {0},
       {1}},
      {"time dimension C: only pairs with AC, the first term holding C; AC+B",
       2,
       1.0f,
       {{"AB", 6}, {"AC", 4}, {"BC", -1.5f}, {"A", 0.4f}, {"B", 0.7f}, {"C", 0.2f}, {"", 0.1f}},
       {1},
       {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.timeDim);
    Node& top = lattice_->top();
    std::vector<float> s = state(c.v, c.r);
    float v = 0;
    const ExplnLists& lists = explanation_->getExplnFromState(top, s.data(), &v);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(lists.one, c.one);
    EXPECT_EQ(lists.two, c.two);
    TearDown();
    SetUp();
  }
}

TEST_F(PairChoiceTest, SentencesAndDefaultLists) {
  build(-1);
  auto names = [](int32_t d, int32_t i) {
    return std::string(1, static_cast<char>('a' + d)) + std::to_string(i);
  };
  // A node of one pair, and one of depth 2, keep the default lists.
  Node& a = nodeOf({0}, {1});
  std::vector<float> one = {3.0f + explanation_->terms(a).size(), -0.4f, 0.0f, 0.4f};
  float v = 0;
  const ExplnLists& la = explanation_->getExplnFromState(a, one.data(), &v);
  EXPECT_EQ(la.one, std::vector<int32_t>{0});
  EXPECT_TRUE(la.two.empty());
  EXPECT_EQ(Explanation::sentence(a.literal, *currentAggInfo(), la, v, names),
            " Relative revenue along [a0] low ");
  Node& ab = nodeOf({0, 1}, {1, 1});
  std::vector<float> two(3 + explanation_->terms(ab).size(), 0.5f);
  two[0] = 3.0f + explanation_->terms(ab).size();
  const ExplnLists& lab = explanation_->getExplnFromState(ab, two.data(), &v);
  EXPECT_EQ(lab.one, std::vector<int32_t>{0});
  EXPECT_EQ(lab.two, std::vector<int32_t>{1});
  EXPECT_EQ(Explanation::sentence(ab.literal, *currentAggInfo(), lab, v, names),
            " Relative revenue along [b0] high compared to other [a0]");
  // Several levels in a list are joined by ".".
  ExplnLists both{{2, 1}, {0}};
  EXPECT_EQ(Explanation::sentence(lattice_->top().literal, *currentAggInfo(), both, 0.0f, names),
            " Relative revenue along [a0.b0] high compared to other [c0]");
}

TEST_F(PairChoiceTest, Failures) {
  build(-1);
  struct Case {
    const char* text;
    std::function<void()> run;
  };
  // Join states of one slot: word 0, word 1, word 2, slot.
  auto join = [](std::vector<float> s, std::vector<float> t, std::vector<MaxConcat::Pos> map) {
    MaxConcat(1, std::move(map))
        .remove(reinterpret_cast<char*>(s.data()), reinterpret_cast<const char*>(t.data()));
  };
  Node& top = lattice_->top();
  const Case cases[] = {
      {"MaxConcat::joinCompute val2 < 3",
       [&] {
         join({3, 0, 0, 0}, {0, 1, 1, 0}, {{0, MaxConcat::kOwn}});
       }},
      {"MaxConcat::joinCompute val1 < 3",
       [&] {
         join({2, 0, 0, 0}, {3, 1, 1, 0}, {{0, MaxConcat::kOwn}});
       }},
      {"MaxConcat::joinCompute val1 > size",
       [&] {
         join({4, 0, 0, 0}, {3, 1, 1, 0}, {{0, MaxConcat::kOwn}});
       }},
      {"LitMap::insert wrong position",
       [&] {
         // The top node's terms are not all terms of the grand total.
         const auto& terms = explanation_->terms(top);
         LitMap::insert(*lattice_->list(0)[0], {}, terms, std::vector<bool>(terms.size(), true),
                        explanation_->layout(top));
       }},
      {"Explanation::getExpln vals[0] > coeffSize +2",
       [&] {
         std::vector<float> s(3 + explanation_->terms(top).size(), 0.0f);
         s[0] = explanation_->capacity() + 3.0f;
         float v;
         explanation_->getExplnFromState(top, s.data(), &v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kernel_testing::Failure f = failureOf(c.run);
    EXPECT_EQ(f.id, msg::kInternal);
    EXPECT_EQ(f.param, c.text);
  }
  // An empty map joins nothing, even from a state that was never started.
  std::vector<float> s = {3, 1, 1, 0}, t = {0, 0, 0, 0};
  MaxConcat(1, {}).remove(reinterpret_cast<char*>(s.data()),
                          reinterpret_cast<const char*>(t.data()));
  EXPECT_EQ(s, (std::vector<float>{3, 1, 1, 0}));
}

TEST_F(ExplanationTest, AFullDiskEndsThePassWith8214) {
  TreeCube cube = threeDims(2, 2, 2, 2, 0, 3);
  cube.fill([](const std::vector<int>& at) { return 3 + at[0] + at[1] * at[2]; });
  fit(cube);
  for (int64_t after : {0, 2000}) {
    SCOPED_TRACE(after);
    kernel_testing::Failure f;
    {
      varsift::io::FaultScope full({.writeBytes = after});
      f = failureOf([&] { explain(); });
    }
    EXPECT_EQ(f.id, msg::kWriteFailed);
  }
}

TEST_F(ExplanationTest, ResultLinesCarryTheSentenceBeforeTheLevel) {
  // The product-region deviation of the planted cube, through the whole exception detection.
  TreeCube cube = threeDims(2, 3, 2, 3, 2, 3);
  cube.fill([](const std::vector<int>& at) {
    double v = 100.0 * (1 + 0.3 * at[0]) * (2 - 0.2 * at[1]) * (1 + 0.1 * (at[2] % 4));
    return std::round(at[0] == 4 && at[1] == 1 ? 8 * v : v);
  });
  auto run = [&](bool explain, bool text) {
    KernelOptions options;
    options.explain = explain;
    options.textExplain = text;
    options.resFile = dir_.file("res");
    SetAggInfo("", cube.shape(), log_);
    ExceptionsRW(cube, options, dir_.path() + "/", log_, ALG_SINGLE,
                 [&](int32_t d, int32_t i) { return cube.dim(d).levelNames.at(i); });
    KAVFTemp::removeAll();
    return varsift::testing::readFile(dir_.file("res"));
  };
  const std::string plain = run(false, false);
  // The pass leaves levels, measures and expected values as they were.
  EXPECT_EQ(run(true, false), plain);
  const std::string text = run(true, true);
  std::istringstream lines(text), plainLines(plain);
  std::string line, want;
  int sentences = 0;
  bool planted = false;
  while (std::getline(lines, line) && std::getline(plainLines, want)) {
    const size_t at = line.find(" Relative revenue along [");
    if (at == std::string::npos) {
      EXPECT_EQ(line, want);
      continue;
    }
    ++sentences;
    // Member columns, the sentence, then the level: without the sentence the line is the same.
    const size_t level =
        line.find_first_of("0123456789", line.find_last_of("] ", line.find('\t', at)));
    EXPECT_EQ(line.substr(0, at) + line.substr(level), want);
    EXPECT_GT(std::stoi(line.substr(level)), 2);
    if (line.substr(0, at) == "Product8\tRegion5\t\t") {
      planted = true;
      EXPECT_EQ(line.substr(at, level - at),
                " Relative revenue along [Region] high compared to other [Product]");
    }
  }
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_GT(sentences, 0);
  EXPECT_TRUE(planted) << text;

  // An empty input gives the header alone, with explanations as without.
  cube.cells.clear();
  EXPECT_EQ(run(true, true), "Product\tRegion\tMonth\tSelf-exception\tMeasure\tExpected-value\n");
}

TEST(CubeLevelNamesTest, NamesOfTheFirstHierarchysLevelsLeafFirst) {
  varsift::testing::ScratchDir dir;
  using kernel_testing::hierRecord;
  varsift::testing::writeFile(dir.file("hier"), hierRecord({1, 10}) + hierRecord({3, 11}));
  varsift::testing::writeFile(dir.file("data"), kernel_testing::dataRecord({1, 5}, "1.5"));
  varsift::testing::writeFile(
      dir.file("par"),
      "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n21 1\r\n"
      "Default -1\r\n" +
          kernel_testing::hierDesc(dir.file("hier"), 2) +
          "\r\n22 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\n"
          "NumFiles 1\r\n" +
          kernel_testing::dataDesc(dir.file("data"), 2));
  Cube cube(dir.file("par"));
  AggInfo info(newCubeSource(cube)->shape());
  LevelNamer names = cubeLevelNames(cube, info);
  // The hierarchy file's fields name the levels ("0" the leaves, "1" their parents).
  EXPECT_EQ(names(0, 0), "0");
  EXPECT_EQ(names(0, 1), "1");
  EXPECT_EQ(names(0, 2), "All");
  EXPECT_EQ(names(0, 3), "");
  EXPECT_EQ(names(1, 1), "All");
  EXPECT_EQ(names(2, 0), "");
  EXPECT_EQ(names(-1, 0), "");
}

}  // namespace
