// Records written behind the caller: the very bytes of the writer alone at every block boundary,
// a failed write raised on the caller's thread as the writer alone raises it, an end without
// close().
#include "storage/write_behind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/record_file.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::readFile;
using varsift::testing::ScratchDir;

constexpr size_t kKeyWords = 2, kRecLen = 16;

// Record i: a key that climbs in small and large steps, a value that repeats now and then.
std::string records(int count) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    const uint32_t w[4] = {static_cast<uint32_t>(i / 7), static_cast<uint32_t>(i * 2654435761u),
                           static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i)};
    all.append(reinterpret_cast<const char*>(w), sizeof w);
  }
  return all;
}

// What one way of writing did: the file's bytes, whether and where it failed, what it wrote on
// the message stream.
struct Outcome {
  std::string bytes;
  std::optional<int> failure;  // the error id
  std::string messages;
  bool operator==(const Outcome&) const = default;
};

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVFException::clear();
    varsift::setMessageStream(&messages_);
  }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Writes `data` in appends of `per` records: with the writer alone (blockBytes 0) or behind.
  Outcome write(const std::string& data, size_t per, size_t blockBytes, int blocks,
                size_t writerBuffer = 64) {
    messages_.str("");
    KAVFException::clear();
    TempFile file(dir_.path(), "w", "test");
    Outcome out;
    {
      CodedRecordWriter writer(file.fd(), kKeyWords, kRecLen, writerBuffer, "test write failed");
      std::unique_ptr<WriteBehind> behind;
      if (blockBytes > 0)
        behind = std::make_unique<WriteBehind>(writer, kRecLen, blockBytes, blocks);
      try {
        for (size_t at = 0; at < data.size(); at += per * kRecLen) {
          const size_t n = std::min(per * kRecLen, data.size() - at);
          if (behind) {
            behind->append(data.data() + at, n);
          } else {
            writer.append(data.data() + at, n);
          }
        }
        if (behind) {
          behind->close();
        } else {
          writer.flush();
        }
      } catch (const KAVFException&) {
        out.failure = KAVFException::getId();
        // Nothing goes through once it failed.
        if (behind) {
          EXPECT_THROW(behind->append(data.data(), kRecLen), KAVFException);
          EXPECT_THROW(behind->close(), KAVFException);
        }
      }
    }
    out.bytes = readFile(file.name());
    out.messages = messages_.str();
    return out;
  }

  ScratchDir dir_;
  std::ostringstream messages_;
};

TEST_F(WriteBehindTest, SameBytesAsTheWriterAloneAroundBlockBoundaries) {
  // Blocks of 3 records (and a part) or of 1; appends of 1 record, of 5 (across blocks), of
  // a block's worth; a writer that flushes every few records or once at the end.
  for (int count : {0, 1, 3, 4, 7, 500}) {
    const std::string data = records(count);
    for (size_t writerBuffer : {size_t{64}, size_t{1} << 20}) {
      const Outcome alone = write(data, 1, 0, 0, writerBuffer);
      EXPECT_EQ(alone.bytes.empty(), count == 0);
      for (size_t blockBytes : {size_t{1}, size_t{50}, size_t{48}}) {
        for (int blocks : {2, 4}) {
          for (size_t per : {1, 3, 5}) {
            SCOPED_TRACE("records " + std::to_string(count) + " block " +
                         std::to_string(blockBytes) + "x" + std::to_string(blocks) + " per " +
                         std::to_string(per) + " writer buffer " + std::to_string(writerBuffer));
            EXPECT_TRUE(write(data, per, blockBytes, blocks, writerBuffer) == alone);
          }
        }
      }
    }
  }
}

// A full disk met on the thread: the failure, the line the writer writes and the bytes on disk
// are the writer's alone, whether the disk fills early (raised at a later append) or with the
// last flush (raised at close()).
TEST_F(WriteBehindTest, FailedWriteIsRaisedOnTheCallersThreadAsTheWriterAloneRaisesIt) {
  const std::string data = records(2000);
  const int64_t total = static_cast<int64_t>(write(data, 1, 0, 0).bytes.size());
  for (size_t writerBuffer : {size_t{64}, size_t{1} << 20}) {
    for (int64_t budget : {int64_t{0}, total / 3, total - 1}) {
      SCOPED_TRACE("budget " + std::to_string(budget) + " writer buffer " +
                   std::to_string(writerBuffer));
      auto full = [&](size_t blockBytes) {
        varsift::io::FaultScope scope({.writeBytes = budget});
        return write(data, 1, blockBytes, 2, writerBuffer);
      };
      const Outcome alone = full(0);
      ASSERT_EQ(alone.failure, msg::kWriteFailed);
      EXPECT_EQ(alone.messages, "test write failed\n");
      EXPECT_EQ(static_cast<int64_t>(alone.bytes.size()), budget);
      EXPECT_TRUE(full(256) == alone);
    }
  }
}

TEST_F(WriteBehindTest, EndsWithoutClose) {
  const std::string data = records(5000);
  for (int appended : {0, 1, 4000}) {
    SCOPED_TRACE(appended);
    TempFile file(dir_.path(), "w", "test");
    CodedRecordWriter writer(file.fd(), kKeyWords, kRecLen, 64, "test write failed");
    WriteBehind behind(writer, kRecLen, 64, 2);
    behind.append(data.data(), static_cast<size_t>(appended) * kRecLen);
  }
  // Also after the thread failed, with the failure not yet taken up.
  TempFile file(dir_.path(), "w", "test");
  CodedRecordWriter writer(file.fd(), kKeyWords, kRecLen, 64, "test write failed");
  varsift::io::FaultScope full({.writeBytes = 0});
  {
    WriteBehind behind(writer, kRecLen, 64, 2);
    try {
      behind.append(data.data(), data.size());
    } catch (const KAVFException&) {
    }
  }
  EXPECT_EQ(readFile(file.name()), "");
}

}  // namespace
