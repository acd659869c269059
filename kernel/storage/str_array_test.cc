/*
 * Tests record arrays in memory, file and source modes, plus the spilling array and arena
 * placement. Each test drives a StrArray or EStrArray and checks records read back through its
 * cursor, or the exception id and message text it raises. The fixture clears exception state and
 * routes messages into a string before each test. Afterwards it checks that no temporary file is
 * still registered, then removes any so one test cannot leak into the next.
 */
#include "storage/str_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/spill_array.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::fileExists;
using varsift::testing::listDir;
using varsift::testing::ScratchDir;

// Views a two-word int32 array as an 8-byte record; a braced temporary lives only to the end of
// the full expression, so the callee must copy the bytes before returning.
const char* rec(const int32_t (&r)[2]) {
  return reinterpret_cast<const char*>(r);
}

// Reads both words with memcpy, so a record pointer of any alignment works.
std::pair<int32_t, int32_t> words(const char* p) {
  int32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, p + 4, 4);
  return {a, b};
}

// Hands out records through one buffer, so each returned pointer is overwritten by the next call,
// as RecordSource allows.
class CountingSource : public RecordSource {
 public:
  explicit CountingSource(std::vector<std::pair<int32_t, int32_t>> v) : v_(std::move(v)) {}
  const char* next() override {
    if (i_ >= v_.size()) return nullptr;
    buf_[0] = v_[i_].first;
    buf_[1] = v_[i_].second;
    ++i_;
    return reinterpret_cast<const char*>(buf_);
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> v_;
  size_t i_ = 0;
  int32_t buf_[2];
};

class StrArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVFException::clear();
    varsift::setMessageStream(&messages);
  }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    // Checked before removeAll so a test that forgot to release a temporary fails instead of being
    // cleaned silently.
    EXPECT_EQ(KAVFTemp::registeredCount(), 0);
    KAVFTemp::removeAll();
  }
  std::ostringstream messages;
  ScratchDir dir;
};

TEST_F(StrArrayTest, MemoryArrayAddsStoresSortsAndIterates) {
  StrArray a(4, 8);
  a.add(rec({3, 0}));
  a.add(rec({1, 1}));
  a.add(rec({2, 2}), 3);  // extends the count to 4; slot 2 is whatever was there
  // Fills slot 2, left open by the previous add; index 2 is below the count of 4, so the count
  // stays 4.
  a.add(rec({0, 3}), 2);
  EXPECT_TRUE(a.full());
  a.sort(Int32KeyComparator(1));
  auto it = a.newIter();
  std::vector<int32_t> keys;
  while (const char* r = it->next()) keys.push_back(words(r).first);
  EXPECT_EQ(keys, (std::vector<int32_t>{0, 1, 2, 3}));
  // Seeking works even after the cursor has reached the end; sequential reading then resumes at
  // index 3.
  EXPECT_EQ(words(it->next(2)).first, 2);
  EXPECT_EQ(words(it->next()).first, 3);
  it->rewind();
  EXPECT_EQ(words(it->next()).first, 0);
}

TEST_F(StrArrayTest, FileArrayAppendsReadsSeeksAndDeletesItsFile) {
  std::string name = dir.file("records");
  {
    StrArray a(name, 0, 8);
    // 100000 records of 8 bytes, about 800 KB written through the append descriptor.
    for (int i = 0; i < 100000; ++i) a.add(rec({i, -i}));
    EXPECT_EQ(a.count(), 100000);
    auto it = a.newIter();
    int n = 0;
    while (const char* r = it->next()) ASSERT_EQ(words(r).first, n++);
    EXPECT_EQ(n, 100000);
    // Jumps back to index 77777 in the file; the next sequential read continues at 77778.
    EXPECT_EQ(words(it->next(77777)).second, -77777);
    EXPECT_EQ(words(it->next()).first, 77778);
    // An index equal to the count is beyond the end.
    EXPECT_EQ(it->next(100000), nullptr);
    // Sorting is for memory arrays only.
    EXPECT_THROW(a.sort(Int32KeyComparator(1)), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    EXPECT_STREQ(KAVFException::getParam(0), "StrArray::sort Asking to sort data in memory");
    // The message stream receives its own line, separate from the exception parameter, and it is
    // checked exactly.
    EXPECT_EQ(messages.str(), "StrArray:sortAsking to sort data in memory\n");
  }
  // Leaving the scope destroys the array, which deletes its file.
  EXPECT_FALSE(fileExists(name));
  {
    StrArray empty(name, 0, 8);  // created at once, so a reader finds it
    EXPECT_EQ(empty.newIter()->next(), nullptr);
  }
  EXPECT_FALSE(fileExists(name));
}

TEST_F(StrArrayTest, FileArrayWriteFailureIs8214) {
  std::string name = dir.file("full");
  StrArray a(name, 0, 8);
  // Writes fail after 1000 bytes; since appends may be buffered, the failure can surface at add or
  // at the flush in newIter, so both are inside the try.
  varsift::io::FaultScope full({.writeBytes = 1000});
  try {
    for (int i = 0; i < 1000000; ++i) a.add(rec({i, i}));
    a.newIter();
    FAIL() << "no exception";
  } catch (const KAVFException&) {
    EXPECT_EQ(KAVFException::getId(), msg::kWriteFailed);
    EXPECT_EQ(messages.str(), "StrArray::add Write Failed: " + name + "\n");
  }
}

TEST_F(StrArrayTest, FillStopsWhenFullAtGroupBoundaryAndAtTheEnd) {
  Int32KeyComparator group(1);
  CountingSource records({{1, 0}, {1, 1}, {1, 2}, {2, 3}, {3, 4}, {3, 5}});
  // The group predicate compares the first word, so keys 1, 2 and 3 form three groups; the target
  // holds only 2 records.
  StrArray src(&records, 0, 8, &group);
  StrArray t(2, 8);
  EXPECT_EQ(src.fill(t), 0);  // {1,0} {1,1}; {1,2} held back
  t.clear();
  EXPECT_EQ(src.fill(t), 1);  // {1,2}; {2,3} begins the next group
  EXPECT_EQ(t.count(), 1);
  EXPECT_EQ(words(t.at(0)).second, 2);
  t.clear();
  EXPECT_EQ(src.fill(t), 1);  // {2,3}
  EXPECT_EQ(words(t.at(0)).second, 3);
  t.clear();
  EXPECT_EQ(src.fill(t), 2);  // {3,4} {3,5}, then the end
  EXPECT_EQ(t.count(), 2);
}

TEST_F(StrArrayTest, SpillingArraySortsLikeStdSort) {
  std::mt19937 gen(1);
  // With capacity 256, n = 10 never spills while 1000 and 100000 do, which the check on spilled()
  // ties to n > 256.
  for (int n : {10, 1000, 100000}) {
    EStrArray a(256, 8, dir.path());
    std::vector<std::pair<int32_t, int32_t>> want;
    for (int i = 0; i < n; ++i) {
      int32_t k = static_cast<int32_t>(gen() % 5000);
      // The second word makes every record unique, so comparing the sorted multisets catches a
      // lost or duplicated record.
      int32_t r[2] = {k, i};
      a.add(reinterpret_cast<const char*>(r));
      want.emplace_back(k, i);
    }
    EXPECT_EQ(a.total(), n);
    EXPECT_EQ(a.spilled() > 0, n > 256);
    a.sort(Int32KeyComparator(1));
    std::vector<std::pair<int32_t, int32_t>> got;
    auto it = a.newIter();
    while (const char* r = it->next()) got.push_back(words(r));
    ASSERT_EQ(got.size(), want.size());
    // Only keys are checked for order because equal keys may come out in any order; full pairs are
    // compared after sorting both sides.
    EXPECT_TRUE(
        std::is_sorted(got.begin(), got.end(), [](auto x, auto y) { return x.first < y.first; }));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Dropping the cursor before the next round releases the files, so the directory can be empty
    // at the end.
    it.reset();
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST_F(StrArrayTest, SpillingArrayRefusesToReplaceBeyondItsCapacity) {
  EStrArray a(4, 8, dir.path());
  a.add(rec({1, 1}));
  // Replacing below the count works in memory; index 4 equals the capacity and is refused.
  a.add(rec({9, 9}), 0);
  EXPECT_EQ(words(a.at(0)).first, 9);
  EXPECT_THROW(a.add(rec({1, 1}), 4), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kInternal);
  EXPECT_STREQ(KAVFException::getParam(0), "EStrArray::add Replacing from files does not work");
}

TEST_F(StrArrayTest, ArenaPiecesNeverOverlapWhileInUse) {
  // Starts from a fresh 1000-byte arena so the byte counts below are exact.
  Arena::destroyForTest();
  Arena& arena = Arena::create(1000);
  {
    StrArray a(10, 8), b(10, 8);
    EXPECT_NE(a.data(), nullptr);
    // a takes 10 * 8 = 80 bytes, and b is placed directly after it.
    EXPECT_EQ(b.data(), a.data() + 80);
    EXPECT_EQ(arena.used(), 160u);
    { StrArray big(1000, 8); }  // does not fit: its own memory
    EXPECT_EQ(arena.used(), 160u);
  }
  // Both arrays gave their pieces back when they were destroyed.
  EXPECT_EQ(arena.used(), 0u);
  Arena::destroyForTest();
}

}  // namespace
