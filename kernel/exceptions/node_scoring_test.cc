#include "exceptions/node_scoring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
