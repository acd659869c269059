#include "storage/coded_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

using Records = std::vector<std::string>;

std::string words(const std::vector<uint32_t>& w) {
  std::string r(4 * w.size(), '\0');
  std::memcpy(r.data(), w.data(), r.size());
  return r;
}

std::string floatWord(float f) {
  std::string r(4, '\0');
  std::memcpy(r.data(), &f, 4);
  return r;
}

class CodedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVFException::clear();
    varsift::setMessageStream(&messages_);
  }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    KAVFTemp::removeAll();
  }

  // Writes the records to a new file; `ends` receives the stored size after each record.
  std::string write(size_t keyWords, size_t recLen, const Records& recs,
                    std::vector<int64_t>* ends = nullptr, size_t bufferBytes = 1 << 16) {
    TempFile file(dir_.path(), "c", "test");
    CodedRecordWriter w(file.fd(), keyWords, recLen, bufferBytes, "test write failed");
    for (const std::string& r : recs) {
      EXPECT_EQ(r.size(), recLen);
      w.append(r.data(), r.size());
      if (ends) ends->push_back(w.bytesWritten());
    }
    w.flush();
    EXPECT_EQ(w.records(), static_cast<int64_t>(recs.size()));
    return file.keep();
  }

  // Reads a file back: the records until the first null, and the damage seen then.
  Records read(const std::string& name, size_t keyWords, size_t recLen,
               CodedRecordReader::Damage* damage = nullptr, size_t bufferBytes = 1 << 16) {
    FileHandle fh;
    EXPECT_TRUE(fh.open(name, KAVF_IN | KAVF_BINARY));
    CodedRecordReader r(fh.fd(), keyWords, recLen, bufferBytes, "test read failed", name);
    Records out;
    for (const char* p; (p = r.next());) out.emplace_back(p, recLen);
    EXPECT_EQ(r.next(), nullptr);  // the end stays the end
    if (damage) *damage = r.damage();
    return out;
  }

  std::ostringstream messages_;
  ScratchDir dir_;
};

// Sorted sparse keys over four dimensions of 1000 members, a count of 1 and a sum.
Records sortedSparseCells(int n) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint32_t>> keys;
  for (int i = 0; i < n; ++i) {
    std::vector<uint32_t> k(4);
    for (auto& m : k) m = 1 + rng() % 1000;
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  Records recs;
  for (const auto& k : keys) {
    recs.push_back(words(k) + floatWord(1.0f) + floatWord(static_cast<float>(rng() % 100000)));
  }
  return recs;
}

// Every pair of member numbers around the varint byte limits and the word's ends, ascending
// then descending (jumps from the largest word to 0 and back).
Records widthLimits() {
  const std::vector<uint32_t> at = {0,          1,           127,        128,       16383,
                                    16384,      2097151,     2097152,    268435455, 268435456,
                                    0x7fffffff, 0x80000000u, 0xfffffffe, 0xffffffff};
  Records recs;
  for (uint32_t a : at) {
    for (uint32_t b : at) recs.push_back(words({a, b, b ^ a}));
  }
  Records back(recs.rbegin(), recs.rend());
  recs.insert(recs.end(), back.begin(), back.end());
  return recs;
}

// Random bits everywhere, in no order.
Records randomWords(size_t wordsPerRecord, size_t tail, int n) {
  std::mt19937 rng(11);
  Records recs;
  for (int i = 0; i < n; ++i) {
    std::string r(4 * wordsPerRecord + tail, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    recs.push_back(r);
  }
  return recs;
}

TEST_F(CodedRecordsTest, RecordsComeBackAsWrittenWhateverTheirShape) {
  struct Case {
    const char* what;
    size_t keyWords, recLen;
    Records recs;
  };
  Records repeated(500, words({3, 900, 70000}) + floatWord(2.5f));
  const std::vector<Case> cases = {
      {"sorted sparse cells", 4, 24, sortedSparseCells(3000)},
      {"member numbers at the width limits", 2, 12, widthLimits()},
      {"random words, one key word", 1, 12, randomWords(3, 0, 2000)},
      {"no key (the grand total)", 0, 8, randomWords(2, 0, 300)},
      {"key words only", 3, 12, randomWords(3, 0, 300)},
      {"trailing bytes past the last word", 1, 7, randomWords(1, 3, 300)},
      {"nine words: a mask of two bytes", 5, 36, randomWords(9, 0, 300)},
      {"sixteen key words", 16, 64, randomWords(16, 0, 300)},
      {"one record repeated", 3, 16, repeated},
  };
  for (const Case& c : cases) {
    // Buffers far smaller than a stored record and larger than the file.
    for (size_t buffer : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(buffer));
      const std::string name = write(c.keyWords, c.recLen, c.recs, nullptr, buffer);
      CodedRecordReader::Damage damage;
      EXPECT_EQ(read(name, c.keyWords, c.recLen, &damage, buffer), c.recs);
      EXPECT_EQ(damage, CodedRecordReader::Damage::kNone);
      KAVFTemp::removeTempFile(name.c_str());
    }
  }
}

// The stored form of the records written out plainly, word by word, as coded_records.h
// describes it.
std::string referenceCoding(size_t keyWords, size_t recLen, const Records& recs) {
  auto varint = [](std::string* out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    out->push_back(static_cast<char>(v));
  };
  const size_t n = recLen / 4;
  std::vector<uint32_t> prev(n, 0);
  std::string out;
  for (const std::string& r : recs) {
    std::string mask((n + 7) / 8, '\0'), rest;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
      uint32_t w;
      std::memcpy(&w, r.data() + 4 * i, 4);
      if (w == prev[i]) continue;
      mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8)));
      if (i >= keyWords) {
        rest += r.substr(4 * i, 4);
      } else if (first) {
        const int64_t d = static_cast<int64_t>(w) - static_cast<int64_t>(prev[i]);
        varint(&rest, d < 0 ? 2 * static_cast<uint64_t>(-d) - 1 : 2 * static_cast<uint64_t>(d));
        first = false;
      } else {
        varint(&rest, w);
      }
      prev[i] = w;
    }
    out += mask + rest + r.substr(4 * n);
  }
  return out;
}

// Words that stay as they were half the time and are otherwise member numbers of one, two or
// three varint bytes or any 32 bits; any trailing bytes at random.
Records coinTossWords(size_t recLen, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  Records recs;
  std::string r(recLen, '\0');
  for (int k = 0; k < n; ++k) {
    for (size_t i = 0; i + 4 <= recLen; i += 4) {
      if (rng() % 2) continue;
      const uint32_t limits[] = {128, 16384, 1 << 21, 0};
      const uint32_t limit = limits[rng() % 4];
      const uint32_t w = limit ? rng() % limit : static_cast<uint32_t>(rng());
      std::memcpy(r.data() + i, &w, 4);
    }
    for (size_t i = 4 * (recLen / 4); i < recLen; ++i) r[i] = static_cast<char>(rng());
    recs.push_back(r);
  }
  return recs;
}

TEST_F(CodedRecordsTest, StoredBytesAreTheReferenceCodingHoweverAppended) {
  struct Shape {
    size_t keyWords, recLen;
  };
  const std::vector<Shape> shapes = {{0, 4},  {0, 9},  {1, 8},  {1, 11}, {2, 12}, {2, 28},
                                     {3, 24}, {4, 28}, {4, 30}, {5, 20}, {5, 44}, {5, 47}};
  for (const Shape& s : shapes) {
    const std::vector<std::pair<const char*, Records>> contents = {
        {"coin tosses", coinTossWords(s.recLen, 700, static_cast<uint32_t>(s.recLen))},
        {"random", randomWords(s.recLen / 4, s.recLen % 4, 300)},
        {"repeated", Records(50, coinTossWords(s.recLen, 1, 3)[0])},
    };
    for (const auto& [what, recs] : contents) {
      const std::string want = referenceCoding(s.keyWords, s.recLen, recs);
      // All records in one append, into a buffer of two records at their largest (flushed
      // inside the append) and into one larger than the file; and a record an append.
      for (const auto& [buffer, together] :
           std::vector<std::pair<size_t, bool>>{{1, true}, {1 << 20, true}, {64, false}}) {
        SCOPED_TRACE(std::to_string(s.keyWords) + " key words, " + std::to_string(s.recLen) +
                     " bytes, " + what + ", buffer " + std::to_string(buffer) +
                     (together ? ", one append" : ", an append a record"));
        TempFile file(dir_.path(), "c", "test");
        CodedRecordWriter w(file.fd(), s.keyWords, s.recLen, buffer, "test write failed");
        std::string all;
        for (const std::string& r : recs) all += r;
        if (together) {
          w.append(all.data(), all.size());
        } else {
          for (const std::string& r : recs) w.append(r.data(), r.size());
        }
        EXPECT_EQ(w.bytesWritten(), static_cast<int64_t>(want.size()));
        w.flush();
        const std::string name = file.keep();
        EXPECT_TRUE(readFile(name) == want);
        EXPECT_EQ(read(name, s.keyWords, s.recLen, nullptr, buffer), recs);
        KAVFTemp::removeTempFile(name.c_str());
      }
    }
  }
}

TEST_F(CodedRecordsTest, SortedSparseKeysAndRepeatsAreStoredSmall) {
  // 24-byte records: the key's four member numbers of 1000 and the repeated count take about
  // five bytes; the sum is stored as it is.
  const Records cells = sortedSparseCells(20000);
  const std::string name = write(4, 24, cells);
  const size_t stored = readFile(name).size();
  EXPECT_LT(stored, cells.size() * 12) << stored;
  // A record equal to the one before it takes its mask only.
  std::vector<int64_t> ends;
  write(3, 16, Records(100, words({1, 2, 3, 4})), &ends);
  EXPECT_EQ(ends.back() - ends.front(), 99);
}

TEST_F(CodedRecordsTest, EmptyFileHasNoRecords) {
  const std::string name = write(2, 12, {});
  EXPECT_EQ(readFile(name).size(), 0u);
  CodedRecordReader::Damage damage;
  EXPECT_TRUE(read(name, 2, 12, &damage).empty());
  EXPECT_EQ(damage, CodedRecordReader::Damage::kNone);
}

TEST_F(CodedRecordsTest, FileCutAnywhereGivesTheWholeRecordsBeforeTheCut) {
  // After the first record (a mask byte, two one-byte key words, four value bytes) each record
  // changes its second key word by 1 and its value: a mask byte, a one-byte difference, four
  // value bytes.
  Records recs;
  for (uint32_t i = 0; i < 40; ++i) recs.push_back(words({5, i + 1, i * 7919u + 1}));
  std::vector<int64_t> ends;
  const std::string name = write(2, 12, recs, &ends);
  const std::string full = readFile(name);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    writeFile(name, full.substr(0, cut));
    const size_t whole = static_cast<size_t>(
        std::upper_bound(ends.begin(), ends.end(), static_cast<int64_t>(cut)) - ends.begin());
    CodedRecordReader::Damage damage;
    EXPECT_EQ(read(name, 2, 12, &damage), Records(recs.begin(), recs.begin() + whole));
    const int64_t start = whole == 0 ? 0 : ends[whole - 1];
    const int64_t into = static_cast<int64_t>(cut) - start;
    const int64_t keyEnd = whole == 0 ? 3 : 2;
    const auto want = into == 0       ? CodedRecordReader::Damage::kNone
                      : into < keyEnd ? CodedRecordReader::Damage::kInKey
                                      : CodedRecordReader::Damage::kInValues;
    EXPECT_EQ(damage, want);
  }
}

TEST_F(CodedRecordsTest, BytesNoWriterWritesAreDamage) {
  // Records of two key words and one value word: mask bits 3 to 7 are never set.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"mask bit past the last word", std::string("\x08", 1)},
      {"key varint of six bytes", std::string("\x01\xff\xff\xff\xff\xff\x01", 7)},
      {"first key word below 0", std::string("\x01\x01", 2)},
      {"second key word past 32 bits", std::string("\x03\x02\x80\x80\x80\x80\x10", 7)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const std::string name = dir_.file("bad");
    writeFile(name, bytes);
    CodedRecordReader::Damage damage;
    EXPECT_TRUE(read(name, 2, 12, &damage).empty());
    EXPECT_EQ(damage, CodedRecordReader::Damage::kInKey);
  }
}

TEST_F(CodedRecordsTest, FailedWriteAndFailedReadGoThroughTheSeams) {
  const Records recs = randomWords(3, 0, 1000);
  {
    TempFile file(dir_.path(), "c", "test");
    CodedRecordWriter w(file.fd(), 2, 12, 4096, "coded write failed");
    varsift::io::FaultScope full({.writeBytes = 1000});
    try {
      for (const std::string& r : recs) w.append(r.data(), r.size());
      w.flush();
      ADD_FAILURE() << "no write failure";
    } catch (const KAVFException&) {
      EXPECT_EQ(KAVFException::getId(), msg::kWriteFailed);
    }
    EXPECT_EQ(messages_.str(), "coded write failed\n");
  }
  messages_.str("");
  const std::string name = write(2, 12, recs);
  FileHandle fh;
  ASSERT_TRUE(fh.open(name, KAVF_IN | KAVF_BINARY));
  CodedRecordReader r(fh.fd(), 2, 12, 4096, "coded read failed ", name);
  varsift::io::FaultScope broken({.readBytes = 5000});
  try {
    while (r.next()) {
    }
    ADD_FAILURE() << "no read failure";
  } catch (const KAVFException&) {
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    EXPECT_STREQ(KAVFException::getParam(0), "coded read failed ");
    EXPECT_STREQ(KAVFException::getParam(1), name.c_str());
  }
  EXPECT_EQ(messages_.str(), "coded read failed " + name + "\n");
}

TEST_F(CodedRecordsTest, ShapesThatCannotBeStoredAreRefused) {
  EXPECT_THROW(CodedShape(0, 0), KAVFException);
  EXPECT_THROW(CodedShape(3, 8), KAVFException);
  TempFile file(dir_.path(), "c", "test");
  CodedRecordWriter w(file.fd(), 1, 8, 4096, "x");
  const std::string half(12, '\0');
  EXPECT_THROW(w.append(half.data(), half.size()), KAVFException);
}

}  // namespace
