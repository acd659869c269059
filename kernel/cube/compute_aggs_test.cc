// Cube computation: every cell of every group-by checked against sums computed directly from
// the level-0 data, under budgets that make the sorts spill; the lattice order; failures.
#include "cube/compute_aggs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cube/agg_writer.h"
#include "cube/aggs_run.h"
#include "cube/node_streams.h"
#include "kavf_exception.h"
#include "kavf_temp.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/coded_records.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

// A cube held in memory: per dimension a tree of members (1 = "All", then each level's
// members), leaves at the bottom, and a list of level-0 cells.
class FakeCube : public CubeSource {
 public:
  struct Dim {
    std::string name;
    int levels;                      // "All" included
    std::vector<uint32_t> parent;    // by member number; 0 = none
    std::vector<std::string> names;  // display names by member number
    std::vector<uint32_t> leaves;
  };

  // fanouts[d][l]: children per member going down from "All".
  FakeCube(const std::vector<std::vector<int>>& fanouts, int cells, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t d = 0; d < fanouts.size(); ++d) {
      Dim dim;
      dim.name = "D" + std::to_string(d);
      dim.levels = static_cast<int>(fanouts[d].size()) + 1;
      dim.parent = {0, 0};
      dim.names = {"", "All"};
      std::vector<uint32_t> level = {1};
      for (size_t l = 0; l < fanouts[d].size(); ++l) {
        std::vector<uint32_t> next;
        for (uint32_t p : level) {
          for (int c = 0; c < fanouts[d][l]; ++c) {
            uint32_t m = static_cast<uint32_t>(dim.parent.size());
            dim.parent.push_back(p);
            dim.names.push_back("d" + std::to_string(d) + "l" + std::to_string(l) + "m" +
                                std::to_string(m));
            next.push_back(m);
          }
        }
        level = next;
      }
      dim.leaves = level;
      dims.push_back(dim);
    }
    std::uniform_real_distribution<float> value(-5.0f, 100.0f);
    for (int i = 0; i < cells; ++i) {
      std::vector<uint32_t> m;
      for (auto& dim : dims) m.push_back(dim.leaves[rng() % dim.leaves.size()]);
      // Small integral values keep the float sums exact enough to compare closely.
      data.push_back({m, std::round(value(rng))});
    }
  }

  int numDimensions() const override { return static_cast<int>(dims.size()); }
  int32_t levelCount(int d) const override { return dims[d].levels; }
  std::string dimensionName(int d) const override { return dims[d].name; }
  uint32_t numMembers(int d) const override {
    return static_cast<uint32_t>(dims[d].parent.size() - 1);
  }
  uint32_t parent(int d, uint32_t m) const override {
    return m < dims[d].parent.size() ? dims[d].parent[m] : 0;
  }
  std::string displayName(int d, uint32_t m) const override { return dims[d].names[m]; }

  class Cells : public RecordSource {
   public:
    explicit Cells(const FakeCube& c) : c_(c), rec_(4 * c.dims.size() + 4) {}
    const char* next() override {
      if (i_ == c_.data.size()) return nullptr;
      const auto& cell = c_.data[i_++];
      std::memcpy(rec_.data(), cell.first.data(), 4 * cell.first.size());
      std::memcpy(rec_.data() + 4 * cell.first.size(), &cell.second, 4);
      return rec_.data();
    }

   private:
    const FakeCube& c_;
    size_t i_ = 0;
    std::vector<char> rec_;
  };
  std::unique_ptr<RecordSource> openCells() override { return std::make_unique<Cells>(*this); }

  // Numbers the members of dimension d anew: order[i] is the member that becomes i + 1.
  void renumber(int d, const std::vector<uint32_t>& order) {
    Dim& dim = dims[d];
    std::vector<uint32_t> to(dim.parent.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) to[order[i]] = static_cast<uint32_t>(i + 1);
    std::vector<uint32_t> parent(dim.parent.size(), 0);
    std::vector<std::string> names(dim.names.size());
    for (uint32_t m = 1; m < dim.parent.size(); ++m) {
      parent[to[m]] = to[dim.parent[m]];
      names[to[m]] = dim.names[m];
    }
    dim.parent = parent;
    dim.names = names;
    for (uint32_t& m : dim.leaves) m = to[m];
    for (auto& cell : data) cell.first[d] = to[cell.first[d]];
  }

  // The member `up` levels above m, walked in the test's own tree.
  uint32_t climb(int d, uint32_t m, int up) const {
    while (up-- > 0) m = dims[d].parent[m];
    return m;
  }

  std::vector<Dim> dims;
  std::vector<std::pair<std::vector<uint32_t>, float>> data;
};

// Output line key: group-by levels and member names.
using Sums = std::map<std::string, double>;

// Calls f(key, value) for every input cell in every group-by, the key being the output line's
// group-by levels and member names (0 = "All", levels - 1 = leaves).
template <class F>
void forEachGroupCell(const FakeCube& cube, F f) {
  int n = cube.numDimensions();
  std::vector<int> lv(n, 0);
  for (;;) {
    std::string prefix;
    for (int d = 0; d < n; ++d) prefix += (d ? "," : "") + std::to_string(lv[d]);
    for (const auto& [members, v] : cube.data) {
      std::string key = prefix;
      for (int d = 0; d < n; ++d) {
        key += '\t';
        if (lv[d] == 0) {
          key += "ALL";
        } else {
          key += cube.dims[d].names[cube.climb(d, members[d], cube.dims[d].levels - 1 - lv[d])];
        }
      }
      f(key, v);
    }
    int d = 0;
    while (d < n && ++lv[d] == cube.dims[d].levels) lv[d++] = 0;
    if (d == n) break;
  }
}

// Every group-by's sums straight from the data.
Sums expectedSums(const FakeCube& cube) {
  Sums sums;
  forEachGroupCell(cube, [&](const std::string& key, float v) { sums[key] += v; });
  return sums;
}

Sums readOutput(const std::string& file, int n, std::string* header) {
  std::ifstream in(file);
  Sums sums;
  std::string line;
  std::getline(in, *header);
  while (std::getline(in, line)) {
    size_t cut = 0;
    for (int i = 0; i <= n; ++i) cut = line.find('\t', cut) + 1;
    std::string key = line.substr(0, cut - 1);
    EXPECT_EQ(sums.count(key), 0u) << "cell written twice: " << key;
    sums[key] = std::stod(line.substr(cut));
  }
  return sums;
}

class ComputeAggsTest : public ::testing::Test {
 protected:
  void SetUp() override { varsift::setMessageStream(&log_); }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Runs "aggs" on the cube; returns the output file name.
  // `held`: memory charged against the budget for the whole run.
  ComputeStats runAggs(FakeCube& cube, int64_t mem, const KernelOptions& options,
                       const std::string& aggFile = "", int64_t held = 0, int threads = 1,
                       bool sortByGroups = true) {
    SetAggInfo(aggFile, cube.shape(), log_);
    RunContext ctx{cube, dir_.path(), mem, log_, {}};
    ctx.threads = threads;
    ctx.sortByGroups = sortByGroups;
    MemoryHold hold(ctx, held);
    return RunAggs(ctx, options, dir_.file("aggs.txt"));
  }

  // Computes every node of the cube with the model fit (residual avgEx of the log measure,
  // sum of the measure), no model, `iterations` passes.
  std::unique_ptr<Lattice> fitCube(FakeCube& cube, int iterations, int64_t mem = 1 << 20,
                                   int threads = 1, bool sortByGroups = true) {
    SetAggInfo("", cube.shape(), log_);
    int32_t logFlag = 1;
    currentAggInfo()->append({AggFuncInfo(AggFunc::create("avgEx"), 1, nullptr, &logFlag),
                              AggFuncInfo(AggFunc::create("sum"), 1)});
    auto lattice = std::make_unique<Lattice>(*currentAggInfo(), std::nullopt);
    RunContext ctx{cube, dir_.path(), mem, log_, {}};
    ctx.threads = threads;
    ctx.sortByGroups = sortByGroups;
    ComputeSwitches sw;
    sw.writeNodeFiles = sw.aggregate = sw.fitModel = true;
    ComputeAggs(ctx, *lattice, lattice->topDepth(), AggSelector(), ALG_MULTI, sw, nullptr,
                iterations);
    stats_ = ctx.stats;
    return lattice;
  }

  // The aggregate text holds exactly the cells of `want`, with their sums.
  void expectOutputSums(const Sums& want, int dims) {
    std::string header;
    Sums got = readOutput(dir_.file("aggs.txt"), dims, &header);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, v] : want) {
      EXPECT_NEAR(got[key], v, 1e-6 * std::max(1.0, std::fabs(v))) << key;
    }
  }

  varsift::testing::ScratchDir dir_;
  std::ostringstream log_;
  ComputeStats stats_;
};

TEST_F(ComputeAggsTest, EveryCellEqualsTheSumOfItsLevel0Cells) {
  struct Case {
    std::vector<std::vector<int>> fanouts;
    int cells;
  };
  const Case cases[] = {
      {{{3, 4}, {2, 3, 2}, {5}}, 8000},              // 3 dimensions, mixed depths
      {{{2, 3, 2}, {3, 3}, {2, 2, 2}, {4}}, 20000},  // 4 dimensions
  };
  // Budgets from one that forces many sort runs per node up to one that sorts in memory.
  const int64_t budgets[] = {96 << 10, 1 << 20, 64 << 20};
  for (const Case& c : cases) {
    FakeCube cube(c.fanouts, c.cells, 7);
    Sums want = expectedSums(cube);
    for (int64_t mem : budgets) {
      SCOPED_TRACE("budget " + std::to_string(mem) + " dims " + std::to_string(c.fanouts.size()));
      ComputeStats stats = runAggs(cube, mem, KernelOptions{});
      std::string header;
      Sums got = readOutput(dir_.file("aggs.txt"), cube.numDimensions(), &header);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [key, v] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        EXPECT_NEAR(it->second, v, 1e-6 * std::max(1.0, std::fabs(v))) << key;
      }
      EXPECT_EQ(stats.cellsWritten, static_cast<int64_t>(want.size()));
      if (mem == budgets[0]) {
        EXPECT_GT(stats.sortRunBytes, 0);  // the small budget did spill
      }
      KAVFTemp::removeAll();
    }
  }
}

// Nodes of one depth are computed side by side with more than one thread, each under a share of
// the budget: the output, the log and the counts are the same for every budget and thread count,
// with the sums alone and with medians (sorts of their own beside the parents').
TEST_F(ComputeAggsTest, OutputIsByteIdenticalForEveryBudgetAndThreadCount) {
  // Values with all the digits a float has, so that any change in the order of the additions
  // shows in the sums; leaf sets large enough for runs that are sorted in parts.
  FakeCube cube({{4, 5}, {5, 6}, {3, 4}, {8}}, 50000, 11);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.001f, 1000.0f);
  for (auto& cell : cube.data) cell.second = value(rng);
  const std::string medAgg = dir_.file("m.agg");
  varsift::testing::writeFile(medAgg,
                              "CubeBy 4 Dims 1 2 3 4\nNumAggs 3\n"
                              "sum Inputs 1 Fields x 5\n"
                              "med Inputs 1 Fields x 5\n"
                              "avg Inputs 1 Fields x 5\n");
  for (const std::string& agg : {std::string(), medAgg}) {
    std::string first, firstLog;
    ComputeStats firstStats;
    for (int64_t mem : {int64_t{96} << 10, int64_t{1} << 20, int64_t{64} << 20}) {
      for (int threads : {1, 2, 3}) {
        SCOPED_TRACE("functions " + agg + " budget " + std::to_string(mem) + " threads " +
                     std::to_string(threads));
        log_.str("");
        ComputeStats stats = runAggs(cube, mem, KernelOptions{}, agg, 0, threads);
        EXPECT_EQ(stats.sortRunBytes > 0, mem < (int64_t{64} << 20));
        EXPECT_EQ(stats.writtenBehind > 0, threads > 1);
        std::string text = varsift::testing::readFile(dir_.file("aggs.txt"));
        if (first.empty()) {
          first = text;
          firstLog = log_.str();
          firstStats = stats;
        } else {
          EXPECT_TRUE(text == first);
          EXPECT_EQ(log_.str(), firstLog);
          EXPECT_EQ(stats.nodesComputed, firstStats.nodesComputed);
          EXPECT_EQ(stats.cellsWritten, firstStats.cellsWritten);
          EXPECT_EQ(stats.sorts, firstStats.sorts);
        }
        KAVFTemp::removeAll();
      }
    }
  }
}

TEST_F(ComputeAggsTest, HeldMemoryComesOffTheBudgetBeforeItIsSplit) {
  struct Case {
    int64_t mem, held, sort, buffer;
  };
  const Case cases[] = {
      {3 << 20, 0, 2 << 20, 1 << 20},
      {3 << 20, 3 << 19, 1 << 20, 1 << 19},
      {3 << 20, 4 << 20, RunContext::kMinSortBytes, RunContext::kMinBufferBytes},  // overdrawn
  };
  FakeCube cube({{2}}, 0, 1);
  for (const Case& c : cases) {
    RunContext ctx{cube, dir_.path(), c.mem, log_, {}};
    MemoryHold hold(ctx, c.held);
    EXPECT_EQ(ctx.sortBytes(), c.sort) << c.held;
    EXPECT_EQ(ctx.bufferBytes(), c.buffer) << c.held;
  }

  // The computation's sorts get the smaller share: the same cube that sorts in memory under the
  // whole budget spills once most of it is held, and its sums stay right.
  FakeCube big({{2, 3, 2}, {3, 3}, {2, 2, 2}, {4}}, 20000, 7);
  const Sums want = expectedSums(big);
  for (int64_t held : {int64_t{0}, int64_t{3800} << 10}) {
    SCOPED_TRACE("held " + std::to_string(held));
    ComputeStats stats = runAggs(big, 4 << 20, KernelOptions{}, "", held);
    if (held == 0) {
      EXPECT_EQ(stats.sortRunBytes, 0);
    } else {
      EXPECT_GT(stats.sortRunBytes, 0);
    }
    expectOutputSums(want, big.numDimensions());
    KAVFTemp::removeAll();
  }
}

TEST_F(ComputeAggsTest, HeaderAndLinesOfASmallCube) {
  FakeCube cube({{2}, {2}}, 0, 1);
  // Member numbers: 1 All, 2 and 3 leaves in each dimension.
  cube.data = {{{2, 3}, 1.5f}, {{2, 3}, 2.0f}, {{3, 2}, 4.0f}};
  runAggs(cube, 1 << 20, KernelOptions{});
  std::string text = varsift::testing::readFile(dir_.file("aggs.txt"));
  EXPECT_EQ(text,
            "GroupBy\tD0\tD1\tsum\n"
            "0,0\tALL\tALL\t7.5\n"
            "1,0\td0l0m2\tALL\t3.5\n"
            "1,0\td0l0m3\tALL\t4\n"
            "0,1\tALL\td1l0m2\t4\n"
            "0,1\tALL\td1l0m3\t3.5\n"
            "1,1\td0l0m2\td1l0m3\t3.5\n"
            "1,1\td0l0m3\td1l0m2\t4\n");
}

TEST_F(ComputeAggsTest, AggFileFunctionsAndFirstComputesOnlyTheTopNode) {
  FakeCube cube({{2, 2}, {3}}, 500, 3);
  std::string agg = dir_.file("a.agg");
  // Cube by dimension 1 only, with sum, avg and num of the measure.
  varsift::testing::writeFile(agg,
                              "CubeBy 1 Dims 2\nNumAggs 3\n"
                              "sum Inputs 1 Fields x 3\n"
                              "avg Inputs 1 Fields x 3\n"
                              "num Inputs 0\n");
  runAggs(cube, 1 << 20, KernelOptions{}, agg);
  std::string header;
  std::ifstream in(dir_.file("aggs.txt"));
  std::getline(in, header);
  EXPECT_EQ(header, "GroupBy\tD1\tsum\tavg\tnum");
  std::map<uint32_t, std::pair<double, int>> want;
  for (auto& [m, v] : cube.data) {
    want[m[1]].first += v;
    want[m[1]].second += 1;
  }
  // "num" starts every input at 0 and counts a started cell as 1 when it is reopened, so it
  // counts the distinct parent cells: 1 for cells made straight from the data.
  std::string line;
  std::getline(in, line);  // grand total
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string level, member;
    double sum, avg, num;
    f >> level >> member >> sum >> avg >> num;
    uint32_t m = static_cast<uint32_t>(std::stoul(member.substr(member.rfind('m') + 1)));
    EXPECT_NEAR(sum, want[m].first, 1e-3);
    EXPECT_NEAR(avg, want[m].first / want[m].second, 1e-3);
    EXPECT_EQ(num, 1);
    ++rows;
  }
  EXPECT_EQ(rows, 3);

  KernelOptions first;
  first.first = true;
  ComputeStats stats = runAggs(cube, 1 << 20, first);
  EXPECT_EQ(stats.nodesComputed, 1);
  EXPECT_EQ(varsift::testing::readFile(dir_.file("aggs.txt")).find("\n0\tALL"), std::string::npos);
}

// "med" is the median of the input values of each group, whatever the budget: computed here by
// sorting each group's values. The grand total's 20000 values outgrow the small budget's memory
// for one group and are read back from a file.
TEST_F(ComputeAggsTest, MedIsTheMedianOfTheInputValuesOfEveryGroup) {
  FakeCube cube({{3, 4}, {2, 3, 2}, {5}}, 20000, 11);
  std::map<std::string, std::vector<float>> groups;
  forEachGroupCell(cube, [&](const std::string& key, float v) { groups[key].push_back(v); });
  Sums want;
  for (auto& [key, vs] : groups) {
    std::sort(vs.begin(), vs.end());
    const size_t n = vs.size();
    want[key] = n % 2 ? vs[n / 2] : (static_cast<double>(vs[n / 2 - 1]) + vs[n / 2]) / 2;
  }
  std::string agg = dir_.file("m.agg");
  varsift::testing::writeFile(agg,
                              "CubeBy 3 Dims 1 2 3\nNumAggs 1\n"
                              "med Inputs 1 Fields x 4\n");
  for (int64_t mem : {int64_t{96} << 10, int64_t{64} << 20}) {
    SCOPED_TRACE(mem);
    runAggs(cube, mem, KernelOptions{}, agg);
    std::string header;
    Sums got = readOutput(dir_.file("aggs.txt"), cube.numDimensions(), &header);
    EXPECT_EQ(header, "GroupBy\tD0\tD1\tD2\tmed");
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, v] : want) {
      auto it = got.find(key);
      ASSERT_NE(it, got.end()) << key;
      ASSERT_EQ(it->second, static_cast<float>(v)) << key;
    }
    KAVFTemp::removeAll();
  }
}

TEST_F(ComputeAggsTest, OrderedInputAndOrderedParentsAreNotSorted) {
  FakeCube cube({{3}, {4}}, 200, 5);
  std::sort(cube.data.begin(), cube.data.end());
  KernelOptions options;
  options.hasOrder = true;
  options.order = "1,2";  // the data are sorted by both dimensions
  ComputeStats stats = runAggs(cube, 1 << 20, options);
  // Only the node over dimension 1 alone is out of its parent's order.
  EXPECT_EQ(stats.sorts, 1);
  EXPECT_NE(log_.str().find("Literal L0 NumStrings: 3\n"), std::string::npos);
}

// A parent in order on a prefix of the node's key is sorted group by group: the output is the
// one of sorting it whole, byte for byte, for the aggregates and for the fit (whose parents are
// rewritten in the nodes' orders, repeated passes included), under any budget and thread count.
TEST_F(ComputeAggsTest, SortingGroupByGroupGivesTheOutputOfWholeSorts) {
  // Float values with all their digits: any change in the order of the additions shows.
  FakeCube cube({{3, 4}, {4, 5}, {2, 3}, {6}}, 30000, 13);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.001f, 1000.0f);
  for (auto& cell : cube.data) cell.second = value(rng);
  auto nodeFiles = [](const Lattice& lattice) {
    std::string bytes;
    for (int d = 0; d <= lattice.topDepth(); ++d) {
      for (const Node* n : lattice.list(d)) {
        NodeReader reader(*n);
        bytes += n->literal.text() + ":";
        for (const char* r; (r = reader.next());) bytes.append(r, n->recLen());
      }
    }
    return bytes;
  };
  for (int64_t mem : {int64_t{96} << 10, int64_t{64} << 20}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE("budget " + std::to_string(mem) + " threads " + std::to_string(threads));
      ComputeStats whole = runAggs(cube, mem, KernelOptions{}, "", 0, threads, false);
      const std::string want = varsift::testing::readFile(dir_.file("aggs.txt"));
      ComputeStats grouped = runAggs(cube, mem, KernelOptions{}, "", 0, threads, true);
      EXPECT_TRUE(varsift::testing::readFile(dir_.file("aggs.txt")) == want);
      EXPECT_EQ(whole.groupSorts, 0);
      EXPECT_GT(grouped.groupSorts, 0);
      EXPECT_EQ(grouped.sorts + grouped.groupSorts, whole.sorts);
      KAVFTemp::removeAll();

      const std::string fitWhole = nodeFiles(*fitCube(cube, 2, mem, threads, false));
      const ComputeStats fitWholeStats = stats_;
      const std::string fitGrouped = nodeFiles(*fitCube(cube, 2, mem, threads, true));
      EXPECT_TRUE(fitGrouped == fitWhole);
      // Parents found in the node's order already are read without a sort.
      EXPECT_LT(stats_.sorts + stats_.groupSorts, fitWholeStats.sorts);
      KAVFTemp::removeAll();
    }
  }
}

// Cells ordered by member numbers stay in order when climbed only where the numbers follow the
// hierarchy: every member's children numbered one after the other, in the order of their
// parents. The input numbers members as it meets them, so this is decided from the hierarchy.
TEST_F(ComputeAggsTest, ClimbingKeepsTheOrderOnlyWhereNumbersFollowTheHierarchy) {
  // One dimension: "All" (1), three members on level 1 (2-4), four leaves under each (5-16).
  struct Case {
    const char* numbering;
    std::vector<uint32_t> order;  // members in their new number order (empty: level by level)
    bool keeps;
  };
  const Case cases[] = {
      {"level by level", {}, true},
      // As a hierarchy file listed parent by parent is numbered: a leaf, then its new ancestors.
      {"each leaf before its new ancestors",
       {5, 2, 1, 6, 7, 8, 9, 3, 10, 11, 12, 13, 4, 14, 15, 16},
       true},
      {"children in reverse, still one after the other",
       {1, 2, 3, 4, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13},
       true},
      {"the last member's children first",
       {1, 2, 3, 4, 13, 14, 15, 16, 5, 6, 7, 8, 9, 10, 11, 12},
       false},
      {"children interleaved", {1, 2, 3, 4, 5, 9, 6, 10, 7, 11, 8, 12, 13, 14, 15, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numbering);
    FakeCube cube({{3, 4}, {5}}, 3000, 17);
    if (!c.order.empty()) cube.renumber(0, c.order);
    AggInfo info(cube.shape());
    cube_compute::Climber climber(cube, info);
    EXPECT_EQ(climber.keepsOrder(0, 2, 1), c.keeps);
    EXPECT_TRUE(climber.keepsOrder(1, 1, 1));

    // Whichever way the numbers run, every cell is the sum of its level-0 cells.
    const Sums want = expectedSums(cube);
    runAggs(cube, 96 << 10, KernelOptions{});
    expectOutputSums(want, cube.numDimensions());
    KAVFTemp::removeAll();
  }
}

// The write fails in the top node, or later in a node computed beside others (whose worker's
// message reaches the log and whose failure is the one raised).
TEST_F(ComputeAggsTest, FailedNodeWriteEndsWith8214AndLeavesNoFiles) {
  FakeCube cube({{10, 10}, {10, 10}}, 5000, 9);
  // The top node takes over a quarter and under three quarters of the node files' bytes.
  const int64_t nodeBytes = runAggs(cube, 1 << 20, KernelOptions{}).nodeFileBytes;
  KAVFTemp::removeAll();
  std::remove(dir_.file("aggs.txt").c_str());
  for (int64_t failAt : {nodeBytes / 4, nodeBytes * 3 / 4}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE("fail at " + std::to_string(failAt) + " threads " + std::to_string(threads));
      log_.str("");
      KAVFException::clear();
      {
        varsift::io::FaultScope full({.writeBytes = failAt});
        EXPECT_THROW(runAggs(cube, 1 << 20, KernelOptions{}, "", 0, threads), KAVFException);
        EXPECT_EQ(KAVFException::getId(), msg::kWriteFailed);
        EXPECT_NE(log_.str().find("OutputNode:: Write failed : "), std::string::npos);
        // Only the later failure comes after the top node was finished.
        EXPECT_EQ(log_.str().find(" NumStrings: ") != std::string::npos, failAt > nodeBytes / 2);
      }
      // Node files and sort runs are gone with the computation that made them.
      EXPECT_EQ(varsift::testing::listDir(dir_.path()), std::vector<std::string>{});
    }
  }
}

TEST_F(ComputeAggsTest, FittingTakesEachEffectOutOfTheParentCells) {
  // 2 x 3 cells, one level per dimension: rows are dimension 0, columns dimension 1.
  FakeCube cube({{2}, {3}}, 0, 1);
  const float y[2][3] = {{4, 9, 1}, {20, 3, 7}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) cube.data.push_back({{uint32_t(2 + i), uint32_t(2 + j)}, y[i][j]});
  }
  auto lattice = fitCube(cube, 1);

  // The row effect is the mean of ln(1 + y) over the row; the column effect the mean of what
  // is left over the column; the detailed residual is what remains after both.
  double row[2] = {0, 0}, col[3] = {0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) row[i] += std::log1p(y[i][j]) / 3;
  }
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 2; ++i) col[j] += (std::log1p(y[i][j]) - row[i]) / 2;
  }
  NodeReader top(lattice->top());
  int cells = 0;
  for (const char* r; (r = top.next()); ++cells) {
    int32_t i, j;
    float res, weight, sum;
    std::memcpy(&i, r, 4);
    std::memcpy(&j, r + 4, 4);
    std::memcpy(&res, r + 8, 4);
    std::memcpy(&weight, r + 12, 4);
    std::memcpy(&sum, r + 16, 4);
    i -= 2;
    j -= 2;
    EXPECT_NEAR(res, std::log1p(y[i][j]) - row[i] - col[j], 1e-5) << i << "," << j;
    EXPECT_EQ(weight, 1.0f);
    EXPECT_EQ(sum, y[i][j]);
  }
  EXPECT_EQ(cells, 6);
  // The rows were then modelled by the grand total: ln(1 + row sum) minus its mean.
  const double rowLog[2] = {std::log1p(14.0), std::log1p(30.0)};
  NodeReader rows(*lattice->list(1)[0]);
  for (int i = 0; i < 2; ++i) {
    const char* r = rows.next();
    ASSERT_NE(r, nullptr);
    float res;
    std::memcpy(&res, r + 4, 4);
    EXPECT_NEAR(res, rowLog[i] - (rowLog[0] + rowLog[1]) / 2, 1e-5);
  }
}

// The fit with its parents read ahead and its large files (own and rewritten) written behind on
// threads of their own, and its sorts cut into parts: every node file and the log are the same
// for every budget and thread count.
TEST_F(ComputeAggsTest, FittedNodesAreByteIdenticalForEveryBudgetAndThreadCount) {
  FakeCube cube({{4, 5}, {5, 6}, {8, 8}}, 60000, 13);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(0.001f, 1000.0f);
  for (auto& cell : cube.data) cell.second = value(rng);
  auto nodeBytes = [](const Lattice& lattice) {
    std::string all;
    for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
      for (const Node* n : lattice.list(d)) {
        all += n->literal.text() + '\n' + varsift::testing::readFile(n->fileName);
      }
    }
    return all;
  };
  std::string first, firstLog;
  for (int64_t mem : {int64_t{256} << 10, int64_t{64} << 20}) {
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE("budget " + std::to_string(mem) + " threads " + std::to_string(threads));
      log_.str("");
      auto lattice = fitCube(cube, 2, mem, threads);
      EXPECT_EQ(stats_.sortRunBytes > 0, mem < (int64_t{64} << 20));
      EXPECT_EQ(stats_.writtenBehind > 0, threads > 1);
      const std::string bytes = nodeBytes(*lattice);
      if (first.empty()) {
        first = bytes;
        firstLog = log_.str();
      } else {
        EXPECT_TRUE(bytes == first);
        EXPECT_EQ(log_.str(), firstLog);
      }
      lattice.reset();
      KAVFTemp::removeAll();
    }
  }
}

TEST_F(ComputeAggsTest, RepeatedPassesWriteOnceAndShortNodeFilesFail) {
  FakeCube cube({{3}, {4}}, 60, 2);
  auto lattice = fitCube(cube, 3);
  // Every depth below the top is processed three times; only the first pass writes.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log_.str().find(what); at != std::string::npos;
         at = log_.str().find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Literal L0: "), 3u);
  EXPECT_EQ(count("Literal L0 NumStrings: 3\n"), 1u);
  EXPECT_EQ(count("Literal L01: "), 1u);
  EXPECT_EQ(stats_.nodesComputed, 4);

  // A node file that breaks off in the key of its second cell, or in the values of its last,
  // cannot be read.
  Node& top = lattice->top();
  const std::string full = varsift::testing::readFile(top.fileName);
  ASSERT_GE(top.cellCount, 2);
  int64_t firstCell = 0;  // bytes the first cell takes in the file
  {
    NodeReader reader(top);
    TempFile scratch(dir_.path(), "first", "test");
    CodedRecordWriter w(scratch.fd(), 2, top.recLen(), 4096, "");
    w.append(reader.next(), top.recLen());
    firstCell = w.bytesWritten();
  }
  const std::vector<std::pair<size_t, const char*>> cuts = {
      {static_cast<size_t>(firstCell) + 1, "OutputIterNode:: gcount < LINT"},
      {full.size() - 1, "AggFunc::read: Binary Aggregation file to small"}};
  for (const auto& [cut, error] : cuts) {
    varsift::testing::writeFile(top.fileName, full.substr(0, cut));
    NodeReader reader(top);
    EXPECT_NE(reader.next(), nullptr);
    try {
      while (reader.next()) {
      }
      ADD_FAILURE() << "no failure at " << cut;
    } catch (const KAVFException&) {
      EXPECT_EQ(KAVFException::getId(), msg::kInternal);
      EXPECT_STREQ(KAVFException::getParam(0), error);
    }
  }
}

TEST(LatticeTest, ListOrderAndLinks) {
  CubeShape shape{{3, 2}};
  AggInfo info(shape);
  info.append(AggFuncInfo(std::shared_ptr<AggFunc>(AggFunc::create("sum")), 1));
  Lattice lattice(info, std::nullopt);
  std::vector<std::vector<std::string>> want = {{"L"}, {"L0", "L2"}, {"L1", "L02"}, {"L12"}};
  ASSERT_EQ(lattice.topDepth(), 3);
  for (int d = 0; d <= 3; ++d) {
    std::vector<std::string> got;
    for (Node* n : lattice.list(d)) got.push_back(n->literal.text(&info));
    EXPECT_EQ(got, want[d]) << "depth " << d;
  }
  // L0 (dimension 0 level 1) lies under L1 and L02; L2 only under L02.
  Node* l0 = lattice.list(1)[0];
  Node* l2 = lattice.list(1)[1];
  ASSERT_EQ(l0->finer.size(), 2u);
  EXPECT_EQ(l2->finer, std::vector<Node*>{lattice.list(2)[1]});
  EXPECT_EQ(lattice.top().finer, std::vector<Node*>{&lattice.data()});
  std::ostringstream out;
  lattice.print(out);
  EXPECT_EQ(out.str(), "\n Level 0 L 0\n Level 1 L0 0 L2 0\n Level 2 L1 0 L02 0\n Level 3 L12 0\n");

  // Four dimensions of four levels: 4^4 group-bys, each generated once.
  CubeShape big{{4, 4, 4, 4}};
  AggInfo bigInfo(big);
  Lattice bigLattice(bigInfo, std::nullopt);
  EXPECT_EQ(bigLattice.numNodes(), 256);
  std::set<std::string> seen;
  for (int d = 0; d <= bigLattice.topDepth(); ++d) {
    for (Node* n : bigLattice.list(d)) {
      EXPECT_EQ(n->literal.depth(), d);
      EXPECT_TRUE(seen.insert(n->literal.text(&bigInfo)).second);
    }
  }
}

}  // namespace
