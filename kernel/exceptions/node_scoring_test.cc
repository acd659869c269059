#include "exceptions/node_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/node_model_info.h"
#include "test_support.h"

namespace {

// Records of 12 bytes: a counter and two words derived from it.
class CountingSource : public RecordSource {
 public:
  explicit CountingSource(int n) : n_(n) {}
  const char* next() override {
    if (i_ == n_) return nullptr;
    const int32_t words[3] = {i_, -i_, i_ * 7919};
    std::memcpy(rec_, words, sizeof rec_);
    ++i_;
    return rec_;
  }

 private:
  int n_;
  int i_ = 0;
  char rec_[12];
};

// Staged cells come back as they went in, whether they stayed in memory or went to a file
// (the memory limit just below, at and above what they take); the file goes with them.
TEST(StagedCellsTest, RecordsComeBackInOrderFromMemoryOrFile) {
  varsift::testing::ScratchDir dir;
  struct Case {
    int records;
    size_t memBytes;
    bool inFile;
  } cases[] = {{0, 0, false},          {1, 0, true},          {500, 500 * 12 - 1, true},
               {500, 500 * 12, false}, {500, 1 << 20, false}, {100000, 1 << 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.memBytes));
    {
      CountingSource source(c.records);
      StagedCells staged(source, 12, c.memBytes, dir.path() + "/");
      EXPECT_EQ(staged.inFile(), c.inFile);
      CountingSource again(c.records);
      int n = 0;
      for (const char* r; (r = staged.next()); ++n) {
        ASSERT_EQ(std::memcmp(r, again.next(), 12), 0) << n;
      }
      EXPECT_EQ(n, c.records);
      EXPECT_EQ(staged.next(), nullptr);
    }
    EXPECT_TRUE(varsift::testing::listDir(dir.path()).empty());
  }
}

// The output stage scores each cell once (scoreOnce, expectedOf, the bound in expectedFinite);
// it must give bit for bit what the plain formulas give (scoreDefined, scoreCell, completeScore)
// for every word a cell can hold: zeros, negatives, denormals, huge values, values on either
// side of the bound, infinities and NaN, under every model code, scale and threshold.
TEST(ScoreOnceTest, SameAsThePlainFormulasForEveryEdgeValue) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float big = std::numeric_limits<float>::max();
  constexpr float denorm = std::numeric_limits<float>::denorm_min();
  const float words[] = {0.0f,
                         -0.0f,
                         1.0f,
                         -1.0f,
                         0.37f,
                         2.9f,
                         -3.5f,
                         40.0f,
                         std::nextafter(40.0f, inf),
                         -40.0f,
                         88.7f,
                         -89.0f,
                         120.0f,
                         1e-30f,
                         denorm,
                         -denorm,
                         std::numeric_limits<float>::min(),
                         1e19f,
                         std::nextafter(1e19f, inf),
                         -1e19f,
                         1e30f,
                         -1e38f,
                         3e38f,
                         big,
                         -big,
                         48.0f,
                         -50.0f,
                         inf,
                         -inf,
                         nan,
                         -nan};
  const float scales[] = {1.0f, 0.3f, 2.5f, 1e-40f, kInfiniteScale, inf};
  const float thresholds[] = {2.56f, -1.0f};
  const int32_t codes[] = {MODEL_LOG_NORMAL, MODEL_NORMAL, 2, MODEL_RESIDUAL, MODEL_COUNTS};
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  int64_t cases = 0, written = 0, undefined = 0;
  for (int32_t code : codes) {
    for (float scale : scales) {
      for (float threshold : thresholds) {
        const ScaleParams p{scale, threshold, code};
        for (float r : words) {
          for (float w : words) {
            for (float y : words) {
              const FittedCell c{r, w, y};
              char cell[sizeof c];
              std::memcpy(cell, &c, sizeof c);
              ++cases;
              ScoredCell fast{}, plain{};
              const CellVerdict v = scoreOnce(c, p, fast);
              const bool defined = scoreDefined(c, p);
              ASSERT_EQ(v != CellVerdict::kUndefined, defined)
                  << code << ' ' << scale << ' ' << r << ' ' << w << ' ' << y;
              if (code != MODEL_COUNTS) {
                ASSERT_EQ(expectedFinite(c, code),
                          std::isfinite(static_cast<float>(symExp(symLog(y) - r))))
                    << r << ' ' << y;
              }
              if (!defined) {
                ++undefined;
                continue;
              }
              const bool keep = scoreCell(cell, 0, p, plain);
              ASSERT_EQ(v == CellVerdict::kWritten, keep) << code << ' ' << r << ' ' << y;
              ASSERT_EQ(fast.level, plain.level) << code << ' ' << r << ' ' << y;
              completeScore(cell, 0, p, plain);
              fast.expected = expectedOf(c, code);
              ASSERT_TRUE(same(fast.score, plain.score)) << fast.score << ' ' << plain.score;
              ASSERT_TRUE(same(fast.measure, plain.measure));
              ASSERT_TRUE(same(fast.expected, plain.expected))
                  << fast.expected << ' ' << plain.expected;
              written += keep;
            }
          }
        }
      }
    }
  }
  // Every kind of answer was met.
  EXPECT_GT(written, 0);
  EXPECT_GT(undefined, 0);
  EXPECT_GT(cases - written - undefined, 0);
}

}  // namespace
