#include "storage/sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::listDir;
using varsift::testing::ScratchDir;

// Records of `words` 32-bit integers; the first `keys` words are the key.
struct Rec {
  std::vector<int32_t> w;
  bool operator==(const Rec&) const = default;
};

class VectorSource : public RecordSource {
 public:
  VectorSource(const std::vector<int32_t>& data, size_t recWords)
      : data_(data), recWords_(recWords) {}
  const char* next() override {
    if (pos_ + recWords_ > data_.size()) return nullptr;
    const char* r = reinterpret_cast<const char*>(data_.data() + pos_);
    pos_ += recWords_;
    return r;
  }

 private:
  const std::vector<int32_t>& data_;
  size_t recWords_;
  size_t pos_ = 0;
};

std::vector<int32_t> randomRecords(size_t n, size_t words, int keyRange, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> key(-keyRange, keyRange);
  std::vector<int32_t> v(n * words);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < words; ++j) v[i * words + j] = key(gen);
    v[i * words + words - 1] = static_cast<int32_t>(i);  // payload: the input position
  }
  return v;
}

// Records as rows, for comparison.
std::vector<std::vector<int32_t>> rows(const std::vector<int32_t>& v, size_t words) {
  std::vector<std::vector<int32_t>> r;
  for (size_t i = 0; i + words <= v.size(); i += words) r.emplace_back(&v[i], &v[i] + words);
  return r;
}

std::vector<int32_t> drain(RecordSource& src, size_t words) {
  std::vector<int32_t> out;
  while (const char* rec = src.next()) {
    size_t at = out.size();
    out.resize(at + words);
    std::memcpy(&out[at], rec, words * 4);
  }
  return out;
}

std::vector<int32_t> readRecords(const std::string& name) {
  std::string bytes = varsift::testing::readFile(name);
  std::vector<int32_t> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The sorted result must hold the same records, in key order.
void expectSorted(const std::vector<int32_t>& in, const std::vector<int32_t>& out, size_t words,
                  int keys) {
  auto a = rows(in, words), b = rows(out, words);
  ASSERT_EQ(a.size(), b.size());
  auto keyLess = [keys](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.begin(), x.begin() + keys, y.begin(), y.begin() + keys);
  };
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end(), keyLess));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_TRUE(a == b);
}

class SorterTest : public ::testing::Test {
 protected:
  void SetUp() override { KAVFException::clear(); }
  void TearDown() override {
    EXPECT_EQ(KAVFTemp::registeredCount(), 0);
    EXPECT_TRUE(listDir(dir.path()).empty());
    KAVFTemp::removeAll();
  }
  ScratchDir dir;
};

TEST(InMemorySort, MatchesStdSortOnAwkwardInputs) {
  // 12-byte records take the fixed-length path, 44-byte ones the general one.
  for (size_t words : {3, 11}) {
    Int32KeyComparator cmp(2);
    std::vector<std::vector<int32_t>> inputs;
    for (size_t n : {0, 1, 2, 31, 32, 33, 1000, 50000}) {
      inputs.push_back(randomRecords(n, words, 1000, static_cast<unsigned>(n)));
      inputs.push_back(randomRecords(n, words, 1, static_cast<unsigned>(n) + 7));  // many ties
    }
    // Already sorted, reversed and constant inputs.
    auto r = rows(randomRecords(5000, words, 100000, 3), words);
    std::sort(r.begin(), r.end());
    std::vector<int32_t> asc, desc, same(5000 * words, 4);
    for (auto& x : r) asc.insert(asc.end(), x.begin(), x.end());
    for (auto it = r.rbegin(); it != r.rend(); ++it)
      desc.insert(desc.end(), it->begin(), it->end());
    inputs.push_back(asc);
    inputs.push_back(desc);
    inputs.push_back(same);
    for (const auto& in : inputs) {
      std::vector<int32_t> v(in.size());
      const int64_t n = static_cast<int64_t>(v.size() / words);
      StrArray a(reinterpret_cast<char*>(v.data()), n, words * 4);
      for (int64_t i = 0; i < n; ++i) a.add(reinterpret_cast<const char*>(&in[i * words]));
      a.sort(cmp);
      expectSorted(in, v, words, 2);
    }
  }
}

// Orders records of `words` words by all of them, the first `radix` for the radix sort: a
// total order, so a correct sort gives exactly what std::sort gives on the rows.
class AllWords : public TypedComparator<AllWords> {
 public:
  AllWords(int words, int radix) : words_(words), radix_(radix) {}
  int compareRecords(const char* a, const char* b) const {
    for (int i = 0; i < words_; ++i) {
      int32_t x, y;
      std::memcpy(&x, a + 4 * i, 4);
      std::memcpy(&y, b + 4 * i, 4);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  int radixKeyWords() const { return radix_; }

 private:
  int words_, radix_;
};

// Non-negative records: word j below limits[j] (the rest of the words anything).
std::vector<int32_t> boundedRecords(size_t n, size_t words, const std::vector<int32_t>& limits,
                                    unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> v(n * words);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < words; ++j) {
      int32_t limit = j < limits.size() ? limits[j] : 1000;
      v[i * words + j] = static_cast<int32_t>(gen() % static_cast<uint32_t>(limit));
    }
  }
  return v;
}

std::vector<int32_t> sortedRows(const std::vector<int32_t>& in, size_t words) {
  auto r = rows(in, words);
  std::sort(r.begin(), r.end());
  std::vector<int32_t> out;
  for (auto& x : r) out.insert(out.end(), x.begin(), x.end());
  return out;
}

TEST(InMemorySort, RadixSortGivesTheComparatorsOrder) {
  struct Case {
    size_t words;
    int radix;
    std::vector<int32_t> limits;  // per key word; 1 = always 0
    size_t n;
  };
  const Case cases[] = {
      {3, 2, {1000, 1000}, 50000},           // 20 bits of key, ties broken by word 2
      {4, 3, {5, 1, 1 << 30}, 20000},        // a constant word and a wide one
      {5, 4, {2, 2, 2, 2}, 3000},            // four bits of key: long runs of equal keys
      {3, 2, {1 << 30, 1 << 30}, 20000},     // 60 bits: the widest key that packs
      {4, 3, {1 << 30, 1 << 30, 32}, 5000},  // 65 bits: too wide, quicksort
      {11, 4, {300, 300, 300, 300}, 20000},  // 44-byte records, the general length
      {6, 5, {7, 7, 7, 7, 7}, 63},           // below the radix sort's minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words << " words, " << c.n << " records");
    auto in = boundedRecords(c.n, c.words, c.limits, static_cast<unsigned>(c.n + c.words));
    std::vector<int32_t> v = in;
    AllWords(static_cast<int>(c.words), c.radix)
        .sortRecords(reinterpret_cast<char*>(v.data()), static_cast<int64_t>(c.n), c.words * 4);
    EXPECT_TRUE(v == sortedRows(in, c.words));
  }
  // A negative key word leaves the radix sort for the quicksort.
  auto in = boundedRecords(1000, 3, {50, 50}, 5);
  in[3 * 500] = -7;
  std::vector<int32_t> v = in;
  AllWords(3, 2).sortRecords(reinterpret_cast<char*>(v.data()), 1000, 12);
  EXPECT_TRUE(v == sortedRows(in, 3));
}

TEST_F(SorterTest, ThreadsAndBudgetsGiveTheSameOutput) {
  // Runs from a few thousand records (sorted in one thread) to everything in memory in parts.
  const size_t words = 3, recLen = 12;
  AllWords cmp(3, 2);
  auto in = boundedRecords(60000, words, {400, 400}, 17);
  const std::vector<int32_t> want = sortedRows(in, words);
  for (int64_t budget : {int64_t{40000}, int64_t{300000}, int64_t{1} << 20}) {
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "budget " << budget << " threads " << threads);
      VectorSource src(in, words);
      SortIterator it(src, budget, recLen, cmp, dir.path());
      it.setThreads(threads);
      EXPECT_TRUE(drain(it, words) == want);
      EXPECT_EQ(it.stats().runFiles > 0, budget < (int64_t{1} << 20));
    }
  }
}

TEST_F(SorterTest, ExternalSortMatchesStdSortForManyBudgets) {
  const size_t words = 4;  // three key words and the position
  const size_t recLen = words * 4;
  Int32KeyComparator cmp(3);
  for (size_t n : {0, 1, 100, 20000}) {
    auto in = randomRecords(n, words, 50, 11 + static_cast<unsigned>(n));
    // From one record per run to everything in one run.
    for (int64_t budget : {int64_t{16}, int64_t{100}, int64_t{1000}, int64_t{5000},
                           int64_t{64 * 1024}, int64_t{1} << 26}) {
      if (n / std::max<int64_t>(budget / recLen, 1) >= SortIterator::kMaxSortRuns) continue;
      SCOPED_TRACE(testing::Message() << "n=" << n << " budget=" << budget);
      VectorSource src(in, words);
      Sorter sorter(budget, recLen, cmp, dir.path());
      std::string name = sorter.sortToFile(src, "out");
      expectSorted(in, readRecords(name), words, 3);
      EXPECT_EQ(sorter.stats().recordsOut, static_cast<int64_t>(n));
      KAVFTemp::removeTempFile(name.c_str());

      VectorSource src2(in, words);
      SortIterator it(src2, budget, recLen, cmp, dir.path());
      expectSorted(in, drain(it, words), words, 3);
    }
  }
}

// A comparator with only the virtual compare: sorting and merging take the general path.
class DescendingFirstWord : public Comparator {
 public:
  int compare(const char* a, const char* b) const override {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x > y ? -1 : x < y;
  }
};

TEST_F(SorterTest, PlainComparatorSortsThroughTheGeneralPath) {
  auto in = randomRecords(3000, 2, 500, 21);
  DescendingFirstWord cmp;
  VectorSource src(in, 2);
  SortIterator it(src, 8 * 200, 8, cmp, dir.path());
  auto out = drain(it, 2);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 2; i < out.size(); i += 2) EXPECT_GE(out[i - 2], out[i]);
  EXPECT_EQ(it.stats().runFiles, 15);
}

TEST_F(SorterTest, RunFilesOnlyWhenTheSourceExceedsOneRun) {
  const size_t words = 2, recLen = 8;
  Int32KeyComparator cmp(1);
  const int64_t budget = 8 * 100;  // 100 records per run
  for (size_t n : {99, 100, 101}) {
    auto in = randomRecords(n, words, 1000, 5);
    VectorSource src(in, words);
    SortIterator it(src, budget, recLen, cmp, dir.path());
    const char* first = it.next();
    ASSERT_NE(first, nullptr);
    // While the merge runs, its run files are the only files in the directory.
    size_t files = listDir(dir.path()).size();
    auto out = drain(it, words);
    EXPECT_EQ(out.size() + words, in.size());
    EXPECT_EQ(it.stats().runFiles, n <= 100 ? 0 : 2) << n;
    EXPECT_EQ(files, static_cast<size_t>(it.stats().runFiles));
  }
}

// Sums the second word of records with equal first words.
class SumComparator : public TypedComparator<SumComparator> {
 public:
  int compareRecords(const char* a, const char* b) const {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : x > y;
  }
  bool combinesEqual() const override { return true; }
  void combine(char* a, const char* b) const override {
    int32_t x, y;
    std::memcpy(&x, a + 4, 4);
    std::memcpy(&y, b + 4, 4);
    x += y;
    std::memcpy(a + 4, &x, 4);
  }
};

TEST_F(SorterTest, CombiningFoldsEqualKeysWithinAndAcrossRuns) {
  SumComparator cmp;
  std::vector<int32_t> three = {7, 1, 7, 2, 7, 4};
  auto in = randomRecords(5000, 2, 300, 9);
  std::map<int32_t, int32_t> want;
  for (size_t i = 0; i < in.size(); i += 2) want[in[i]] += in[i + 1];
  for (int64_t budget : {int64_t{8}, int64_t{160}, int64_t{8000}, int64_t{1} << 20}) {
    VectorSource s3(three, 2);
    SortIterator it3(s3, budget, 8, cmp, dir.path());
    EXPECT_EQ(drain(it3, 2), (std::vector<int32_t>{7, 7})) << budget;

    if (budget < 80) continue;  // 5000 runs: more than a round may have
    VectorSource src(in, 2);
    Sorter sorter(budget, 8, cmp, dir.path());
    std::string name = sorter.sortToFile(src, "");
    auto out = readRecords(name);
    KAVFTemp::removeTempFile(name.c_str());
    std::map<int32_t, int32_t> got;
    for (size_t i = 0; i < out.size(); i += 2) {
      EXPECT_EQ(got.count(out[i]), 0u) << "key " << out[i] << " twice, budget " << budget;
      got[out[i]] = out[i + 1];
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(sorter.stats().recordsOut, static_cast<int64_t>(want.size()));
  }
}

TEST_F(SorterTest, GroupsAreSortedOneAfterAnother) {
  // Groups on word 0 in descending order; inside a group the records are unordered on word 1.
  std::vector<int32_t> in;
  std::mt19937 gen(3);
  for (int g = 9; g >= 0; --g) {
    for (int i = 0; i < 50 + g * 30; ++i) {
      in.insert(in.end(), {g, static_cast<int32_t>(gen() % 100), static_cast<int32_t>(in.size())});
    }
  }
  Int32KeyComparator group(1);
  Int32KeyComparator cmp(2);
  for (int64_t budget : {int64_t{12}, int64_t{12 * 40}, int64_t{1} << 20}) {
    VectorSource src(in, 3);
    SortIterator it(src, budget, 12, cmp, dir.path(), &group);
    auto out = drain(it, 3);
    ASSERT_EQ(out.size(), in.size());
    // Group order kept, each group sorted, nothing lost.
    auto a = rows(in, 3), b = rows(out, 3);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i][0], b[i][0]);
    for (size_t i = 1; i < b.size(); ++i) {
      if (b[i][0] == b[i - 1][0]) {
        EXPECT_LE(b[i - 1][1], b[i][1]);
      }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(it.stats().rounds, 10);
  }
}

// More runs than a round holds (1000) are merged in extra passes instead of failing: one
// record per run under a four-byte budget, and a run buffer cut into eight parts per thread
// (which made a small budget with many threads fail). The output is that of one pass: the same
// records in the same order, equal keys combined the same, for every thread count.
TEST_F(SorterTest, MoreRunsThanARoundHoldsMergeInPasses) {
  Int32KeyComparator byKey(1);
  for (size_t n : {size_t{999}, size_t{1000}, size_t{2500}}) {
    SCOPED_TRACE(n);
    auto in = randomRecords(n, 1, 1000, 1);
    VectorSource src(in, 1);
    Sorter sorter(4, 4, byKey, dir.path());
    std::string name = sorter.sortToFile(src, "");
    expectSorted(in, readRecords(name), 1, 1);
    if (n > 1000) {
      EXPECT_GT(sorter.stats().mergePasses, 0);
    }
    KAVFTemp::removeTempFile(name.c_str());
  }

  // 4096 records per run under the small budget, cut into one part per thread: 35 runs for
  // one thread, 1120 for 32, which need an extra pass.
  const size_t words = 3, recLen = 12;
  AllWords all(3, 2);
  SumComparator sum;
  auto in = boundedRecords(140000, words, {4000, 4000}, 5);
  auto pairs = randomRecords(140000, 2, 3000, 6);
  const std::vector<int32_t> want = sortedRows(in, words);
  std::vector<int32_t> wantSums;
  for (int threads : {1, 32}) {
    for (bool small : {true, false}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << (small ? " small" : " large"));
      VectorSource src(in, words);
      SortIterator it(src, small ? 4096 * 12 : int64_t{1} << 24, recLen, all, dir.path());
      it.setThreads(threads);
      EXPECT_TRUE(drain(it, words) == want);
      EXPECT_EQ(it.stats().mergePasses > 0, small && threads == 32);

      VectorSource sumSrc(pairs, 2);
      SortIterator sums(sumSrc, small ? 4096 * 8 : int64_t{1} << 24, 8, sum, dir.path());
      sums.setThreads(threads);
      std::vector<int32_t> got = drain(sums, 2);
      if (wantSums.empty()) wantSums = got;
      EXPECT_TRUE(got == wantSums);
      EXPECT_EQ(sums.stats().mergePasses > 0, small && threads == 32);
    }
  }
}

TEST_F(SorterTest, DiskFullEndsWith8214AndLeavesNoFile) {
  auto in = randomRecords(20000, 2, 1000, 4);
  Int32KeyComparator cmp(1);
  SumComparator sum;
  // Fail while writing run files, while writing the output, and in a single in-memory run.
  for (int64_t budget : {int64_t{8000}, int64_t{1} << 20}) {
    for (int64_t failAt :
         {int64_t{0}, int64_t{100}, int64_t{100000}, int64_t{159000}, int64_t{200000}}) {
      for (const Comparator* c :
           {static_cast<const Comparator*>(&cmp), static_cast<const Comparator*>(&sum)}) {
        SCOPED_TRACE(testing::Message() << "budget " << budget << " failAt " << failAt);
        KAVFException::clear();
        VectorSource src(in, 2);
        bool failed = false;
        try {
          varsift::io::FaultScope full({.writeBytes = failAt});
          std::string name = Sorter::sort(src, budget, *c, 8, dir.path(), "s");
          KAVFTemp::removeTempFile(name.c_str());
        } catch (const KAVFException&) {
          failed = true;
          EXPECT_EQ(KAVFException::getId(), msg::kWriteFailed);
        }
        // The run files and output together exceed the point of failure.
        if (failAt < 160000 && c == &cmp) {
          EXPECT_TRUE(failed);
        }
        EXPECT_EQ(KAVFTemp::registeredCount(), 0);
        EXPECT_TRUE(listDir(dir.path()).empty());
      }
    }
  }
}

TEST_F(SorterTest, RunFileCutShortDuringMergeFails) {
  auto in = randomRecords(5000, 2, 1000, 8);
  Int32KeyComparator cmp(1);
  VectorSource src(in, 2);
  SortIterator it(src, 800, 8, cmp, dir.path());
  ASSERT_NE(it.next(), nullptr);
  for (const auto& f : listDir(dir.path())) ASSERT_EQ(::truncate(dir.file(f).c_str(), 0), 0);
  try {
    while (it.next()) {
    }
    FAIL() << "no exception";
  } catch (const KAVFException&) {
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    EXPECT_STREQ(KAVFException::getParam(0), "ArrayIter:: fileseek error ");
  }
}

TEST_F(SorterTest, ArenaHoldsTheWorkingMemory) {
  Arena::destroyForTest();
  auto in = randomRecords(3000, 2, 1000, 2);
  Int32KeyComparator cmp(1);
  VectorSource src(in, 2);
  Sorter sorter(8000, 8, cmp, dir.path(), /*useArena=*/true);
  ASSERT_NE(Arena::get(), nullptr);
  EXPECT_EQ(Arena::get()->size(), 8000u);
  std::string name = sorter.sortToFile(src, "");
  expectSorted(in, readRecords(name), 2, 1);
  KAVFTemp::removeTempFile(name.c_str());
  EXPECT_EQ(Arena::get()->outstanding(), 0);
  Arena::destroyForTest();
}

TEST_F(SorterTest, ArenaGrowsWhenIdleAndGivesItsPagesBackBetweenStages) {
  Arena::destroyForTest();
  const size_t kBig = 1 << 20;  // mapped, so its pages can be returned
  Arena::reserve(kBig / 2);
  Arena& a = Arena::reserve(kBig);  // nothing out: replaced by a larger one
  EXPECT_EQ(a.size(), kBig);
  EXPECT_EQ(&Arena::reserve(kBig / 4), &a);  // never shrinks

  // A piece of the arena's whole size fits also when that size is no multiple of 8.
  Arena::destroyForTest();
  Arena& odd = Arena::reserve(kBig + 5);
  char* whole = odd.allocate(kBig + 5);
  EXPECT_NE(whole, nullptr);
  odd.release(whole);
  Arena::destroyForTest();
  Arena& a2 = Arena::reserve(kBig);
  ASSERT_EQ(a2.size(), kBig);

  char* piece = a2.allocate(kBig);
  ASSERT_NE(piece, nullptr);
  std::memset(piece, 7, kBig);
  EXPECT_FALSE(a2.trim());  // a piece is out: nothing is returned
  EXPECT_EQ(&Arena::reserve(2 * kBig), &a2);
  EXPECT_EQ(piece[kBig - 1], 7);
  a2.release(piece);
  EXPECT_TRUE(a2.trim());
  // The pages were handed back: they read as fresh zero pages.
  char* again = a2.allocate(kBig);
  ASSERT_EQ(again, piece);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[kBig - 1], 0);
  a2.release(again);
  Arena::destroyForTest();
}

// Sorts side by side on two threads, each in a piece of the process arena made that thread's
// arena: each sort works in its own piece, gives it back to the arena it came from (also when
// it ends outside the scope) and leaves the process arena as it found it.
TEST_F(SorterTest, ThreadsSortInPiecesOfTheArena) {
  Arena::destroyForTest();
  const size_t kPiece = 64 << 10;
  Arena& whole = Arena::reserve(2 * kPiece);
  Arena pieces[2] = {{whole.allocate(kPiece), kPiece}, {whole.allocate(kPiece), kPiece}};
  const std::vector<int32_t> in[2] = {randomRecords(20000, 2, 1000, 3),
                                      randomRecords(9000, 2, 50, 4)};
  std::vector<int32_t> out[2];
  auto sortOn = [&](int t) {
    Int32KeyComparator cmp(1);
    VectorSource src(in[t], 2);
    std::unique_ptr<SortIterator> it;
    {
      Arena::Scope scope(&pieces[t]);
      EXPECT_EQ(Arena::get(), &pieces[t]);
      it = std::make_unique<SortIterator>(src, kPiece, 8, cmp, dir.path(), nullptr, true);
      const char* first = it->next();
      ASSERT_NE(first, nullptr);
      out[t].assign(reinterpret_cast<const int32_t*>(first),
                    reinterpret_cast<const int32_t*>(first) + 2);
      EXPECT_EQ(pieces[t].outstanding(), 1);
    }
    EXPECT_EQ(Arena::get(), &whole);
    std::vector<int32_t> rest = drain(*it, 2);
    out[t].insert(out[t].end(), rest.begin(), rest.end());
    it.reset();
    EXPECT_EQ(pieces[t].outstanding(), 0);
  };
  std::thread other(sortOn, 1);
  sortOn(0);
  other.join();
  for (int t = 0; t < 2; ++t) expectSorted(in[t], out[t], 2, 1);
  EXPECT_EQ(whole.outstanding(), 2);
  whole.release(pieces[0].base());
  whole.release(pieces[1].base());
  EXPECT_EQ(whole.outstanding(), 0);
  Arena::destroyForTest();
}

}  // namespace
