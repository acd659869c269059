// A source read ahead on a thread: the same records in the same order at every block boundary,
// the source's failure raised where the source would have raised it, an early end.
#include "storage/read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "kavf_exception.h"
#include "message_ids.h"
#include "message_stream.h"

namespace {

// Records 0, 1, ... (a number and its square) up to `count`; then the end, or a failure.
class Numbers : public RecordSource {
 public:
  Numbers(int count, bool fail) : count_(count), fail_(fail) {}
  const char* next() override {
    if (i_ == count_) {
      if (!fail_) return nullptr;
      varsift::messageStream() << "numbers: read failed\n";
      KAVFException::raise(msg::kInternal, "numbers", std::to_string(i_));
    }
    rec_[0] = i_;
    rec_[1] = i_ * i_;
    ++i_;
    return reinterpret_cast<const char*>(rec_);
  }

 private:
  int count_, i_ = 0;
  bool fail_;
  int32_t rec_[2];
};

// Reads to the end (or the failure); returns the count of records, each checked.
int readAll(ReadAhead& ahead) {
  int n = 0;
  for (const char* r; (r = ahead.next()); ++n) {
    int32_t v[2];
    std::memcpy(v, r, 8);
    EXPECT_EQ(v[0], n);
    EXPECT_EQ(v[1], n * n);
  }
  return n;
}

TEST(ReadAheadTest, SameRecordsInOrderAroundBlockBoundaries) {
  // Blocks of 5 records, 2 or 3 of them.
  for (int blocks : {2, 3}) {
    for (int count : {0, 1, 4, 5, 6, 10, 11, 1000}) {
      SCOPED_TRACE("blocks " + std::to_string(blocks) + " records " + std::to_string(count));
      Numbers src(count, false);
      ReadAhead ahead(src, 8, 40, blocks);
      EXPECT_EQ(readAll(ahead), count);
      EXPECT_EQ(ahead.next(), nullptr);  // the end stays the end
    }
  }
}

TEST(ReadAheadTest, FailureComesAfterTheRecordsBeforeIt) {
  std::ostringstream messages;
  varsift::setMessageStream(&messages);
  for (int count : {0, 7, 500}) {
    SCOPED_TRACE(count);
    messages.str("");
    KAVFException::clear();
    Numbers src(count, true);
    ReadAhead ahead(src, 8, 40, 2);
    int n = 0;
    try {
      for (; ahead.next(); ++n) {
      }
      ADD_FAILURE() << "no failure";
    } catch (const KAVFException&) {
      EXPECT_EQ(KAVFException::getId(), msg::kInternal);
      EXPECT_STREQ(KAVFException::getParam(1), std::to_string(count).c_str());
    }
    EXPECT_EQ(n, count);
    EXPECT_EQ(messages.str(), "numbers: read failed\n");
  }
  varsift::setMessageStream(nullptr);
}

TEST(ReadAheadTest, EndsBeforeItsSourceIsReadThrough) {
  for (int taken : {0, 1, 30}) {
    Numbers src(100000, false);
    ReadAhead ahead(src, 8, 40, 2);
    for (int i = 0; i < taken; ++i) ASSERT_NE(ahead.next(), nullptr);
  }
}

}  // namespace
