/*
 * Runs the input scan end to end against a two-dimension cube described by text written into
 * scratch directories. The fixture writes A's hierarchy file and the parameter file, sends kernel
 * messages into a string stream and points TMPDIR at a scratch directory. Each test then reads
 * cells through a DbIter, a DataCursor or a bare FileIterNode. Failures are checked through the
 * static KAVFException state (id and parameters) and the captured message text. TearDown requires
 * that no temporary file stays registered or on disk, so failing sort paths are checked for
 * cleanup as well.
 */
#include "input/db_iter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::listDir;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

// Right-aligns n in six columns, the width of every key field in the hierarchy and data records,
// so six(11) is "    11".
std::string six(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%6d", n);
  return b;
}

// One decoded cell record; the defaulted equality compares the member numbers and the float value
// exactly.
struct Cell {
  std::vector<int32_t> refs;
  float value;
  bool operator==(const Cell&) const = default;
};

// A cube of two dimensions: "A" with a two-level hierarchy file (leaves 11, 12, 13 under 1 and
// 21 under 2), "B" without one. Data records are "<A> <B> <value>" in the driver's layout.
class DbIterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exception state is static, so it is reset before each test reads getId or getParam.
    KAVFException::clear();
    varsift::setMessageStream(&out);
    // The old TMPDIR is saved so that TearDown can restore it; the new one lets the tests count
    // the sort's temporary files.
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string hier;
    for (auto [leaf, parent] : {std::pair{11, 1}, {12, 1}, {13, 1}, {21, 2}}) {
      // Each line is the leaf and then its parent, 6 + 6 + 2 = 14 bytes, which matches RecLen 14
      // and columns 1-6 and 7-12 of A's description.
      hier += six(leaf) + six(parent) + "\r\n";
    }
    writeFile(dir.file("hier_A"), hier);
  }
  void TearDown() override {
    varsift::setMessageStream(nullptr);
    // Runs after every test, failing ones included, so a scan that throws must still have removed
    // its temporary files.
    EXPECT_EQ(KAVFTemp::registeredCount(), 0);
    EXPECT_TRUE(listDir(tmp.path()).empty());
    KAVFTemp::removeAll();
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }

  static std::string record(int a, int b, const std::string& value) {
    char v[32];
    // %15.15s right-aligns the value in 15 columns and cuts longer text, so a record is always 6 +
    // 1 + 6 + 1 + 15 + 2 = 31 bytes.
    std::snprintf(v, sizeof v, "%15.15s", value.c_str());
    return six(a) + " " + six(b) + " " + v + "\r\n";
  }

  // Describes a data file in record()'s layout: RecLen 31, field 0 in columns 1-6, field 1 in
  // columns 8-13 and, with a value, field 2 in columns 15-29.
  static std::string dataDesc(const std::string& path, bool withValue) {
    std::string s = path + "\r\nRecLen 31\r\nNumFields " + (withValue ? "3" : "2") +
                    "\r\n0 1 1 6\r\n1 1 8 13\r\n";
    if (withValue) s += "2 1 15 29\r\n";
    return s;
  }

  // Writes the parameter file; `data` is everything after "Data-Parameters".
  std::string parFile(const std::string& data) {
    // A names a hierarchy file, so its keys must have a node there; B names none, so each new key
    // in the data becomes a new member.
    std::string s =
        "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
        "A 1\r\nDefault -1\r\n" +
        dir.file("hier_A") +
        "\r\nRecLen 14\r\nNumFields 2\r\n0 1 1 6\r\n1 1 7 12\r\n\r\n"
        "B 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\n" +
        data;
    writeFile(dir.file("par"), s);
    return dir.file("par");
  }

  // A maxTrans of -1 sets no limit; `tail` is appended after the file descriptions, for example a
  // Constraints block.
  std::string asciiPar(const std::vector<std::string>& files, int maxTrans = -1,
                       bool withValue = true, const std::string& tail = "") {
    std::string s = "MaxTrans " + std::to_string(maxTrans) + "\r\nasciiData\r\nNumFiles " +
                    std::to_string(files.size()) + "\r\n";
    for (const auto& f : files) s += dataDesc(f, withValue);
    return parFile(s + tail);
  }

  static std::vector<Cell> cells(RecordSource& src, int n = 2) {
    std::vector<Cell> v;
    while (const char* r = src.next()) {
      Cell c{std::vector<int32_t>(n), 0};
      // Copies n member numbers and then the value; for n = 2 these are bytes 0-7 and 8-11 of a
      // 12-byte record.
      std::memcpy(c.refs.data(), r, 4 * n);
      std::memcpy(&c.value, r + 4 * n, 4);
      v.push_back(c);
    }
    return v;
  }

  // Member numbers by key.
  static int32_t a(ParFile& p, int leaf) {
    // Keys are looked up with the same six-column padding that the data fields carry.
    return static_cast<int32_t>(p.schema().dimension(0).findMember(six(leaf)));
  }
  static int32_t b(ParFile& p, int item) {
    return static_cast<int32_t>(p.schema().dimension(1).findMember(six(item)));
  }

  std::ostringstream out;
  ScratchDir dir, tmp;
  std::string oldTmp;
};

TEST_F(DbIterTest, SortedStreamKeepsDuplicatesAndReadsValues) {
  // The values cover the text rules: "  -1e3" skips the blanks and reads as -1000, an all-blank
  // field and "x12" read as 0, and "+3" reads as 3.
  writeFile(dir.file("d1"), record(13, 7, "2.5") + record(11, 9, "  -1e3") + record(13, 5, "") +
                                record(11, 9, "4") + record(21, 7, "x12"));
  writeFile(dir.file("d2"), record(12, 5, "0.125") + record(11, 7, "+3"));
  ParFile p(asciiPar({dir.file("d1"), dir.file("d2")}));
  {
    DataCursor cursor(p);
    auto it = cursor.newIterator();
    // Members of B are numbered in order of appearance: 7, 9, 5.
    std::vector<Cell> want = {
        {{a(p, 11), b(p, 7)}, 3},      {{a(p, 11), b(p, 9)}, -1000}, {{a(p, 11), b(p, 9)}, 4},
        {{a(p, 12), b(p, 5)}, 0.125f}, {{a(p, 13), b(p, 7)}, 2.5f},  {{a(p, 13), b(p, 5)}, 0},
        {{a(p, 21), b(p, 7)}, 0},
    };
    // The sort orders by A's member number and then by B's, so (13, 7) with B member 1 comes
    // before (13, 5) with B member 3.
    EXPECT_EQ(b(p, 7), 1);
    EXPECT_EQ(b(p, 5), 3);
    auto got = cells(*it);
    // Equal keys keep both records; their order among themselves is the sort's.
    ASSERT_EQ(got.size(), want.size());
    // The two (11, 9) records have equal keys, so the one holding 4 is moved to index 2 before the
    // comparison.
    if (got[1].value == 4) std::swap(got[1], got[2]);
    EXPECT_EQ(got, want);
    // There is no line end, and the count covers all seven records of both files.
    EXPECT_EQ(out.str(), "Num strings read7");
    // A second pass after rewind, and an independent reader, see the same records.
    it->rewind();
    auto again = cells(*it);
    if (again[1].value == 4) std::swap(again[1], again[2]);
    EXPECT_EQ(again, want);
    EXPECT_EQ(cells(cursor.sorted()).size(), want.size());
    EXPECT_EQ(cursor.numRecords(), 7);
    // While the cursor lives, its sorted file is the only file in TMPDIR; destroying the cursor
    // removes it.
    EXPECT_EQ(listDir(tmp.path()).size(), 1u);
  }
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(DbIterTest, MaxTransConstraintsAndMissingValueField) {
  std::string data;
  // Ten records: A cycles through 11, 12, 13, B runs from 100 to 109 and the value is i.
  for (int i = 0; i < 10; ++i) data += record(11 + (i % 3), 100 + i, std::to_string(i));
  writeFile(dir.file("d"), data);
  {
    ParFile p(asciiPar({dir.file("d")}, 5));
    DbIter it(p);
    auto got = cells(it);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].value, 4);
    // After the end, next keeps returning nullptr.
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(out.str(), "Num strings read5");
  }
  out.str("");
  {
    // B (field 1) between 103 and 106; MaxTrans counts accepted records only.
    ParFile p(asciiPar({dir.file("d")}, 3, false, "Constraints 2\r\n1 103 106\r\n"));
    DbIter it(p);
    auto got = cells(it);
    // Of B's 103 to 106, the limit of 3 keeps 103, 104 and 105.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].refs[1], b(p, 103));
    EXPECT_EQ(got[2].refs[1], b(p, 105));
    for (const auto& c : got) EXPECT_EQ(c.value, 1);  // no value field
    EXPECT_EQ(out.str(), "Num strings read3");
  }
}

TEST_F(DbIterTest, UnknownMemberFailsWith8224) {
  writeFile(dir.file("d"), record(11, 1, "1") + record(14, 1, "1"));
  ParFile p(asciiPar({dir.file("d")}));
  DataCursor cursor(p);
  EXPECT_THROW(cursor.open(), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kUnknownMember);
  EXPECT_EQ(KAVFException::getParamCount(), 0);
  // The unknown key is quoted with its six-column padding, and the id carries no parameters.
  EXPECT_EQ(out.str(),
            "Error: Found unknown item in data: \"    14\"\n"
            "Reason: Check the recordlength in the parameter file.\n");
}

TEST_F(DbIterTest, WrongRecordLengthShiftsFieldsIntoUnknownMembers) {
  writeFile(dir.file("d"), record(11, 1, "1") + record(12, 1, "1") + record(13, 1, "1"));
  // With RecLen 30 and 31-byte records, the byte before the line end is a value digit rather than
  // "\n", so the stride stays 30. The second record then starts at the first one's "\n", and its A
  // field reads "\n    1", which A's hierarchy lacks.
  std::string s = "MaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" + dir.file("d") +
                  "\r\nRecLen 30\r\nNumFields 3\r\n0 1 1 6\r\n1 1 8 13\r\n2 1 15 29\r\n";
  ParFile p(parFile(s));
  DbIter it(p);
  EXPECT_THROW(cells(it), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kUnknownMember);
}

TEST_F(DbIterTest, MissingSecondDataFileFailsAndLeavesNoTemporaryFile) {
  writeFile(dir.file("d1"), record(11, 1, "1"));
  ParFile p(asciiPar({dir.file("d1"), dir.file("gone")}));
  DataCursor cursor(p);
  EXPECT_THROW(cursor.open(), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kInputFileUnopenable);
  // The first file reads without error; the failure on the second still leaves no sorted file, as
  // TearDown checks.
  EXPECT_EQ(std::string(KAVFException::getParam(0)), dir.file("gone"));
}

// A parameter file that names no data file ("NumFiles 0") is read; the scan then fails with
// 8222, no input file named.
TEST_F(DbIterTest, NoDataFileNamedIs8222) {
  std::unique_ptr<ParFile> p;
  ASSERT_NO_THROW(p = std::make_unique<ParFile>(asciiPar({})));
  EXPECT_EQ(p->numDataFiles(), 0);
  // The parameter file accepts zero files; only the start of the scan rejects them.
  EXPECT_THROW(DbIter it(*p), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kNoInputFile);
  EXPECT_NE(out.str().find("DataFileScan::DataFileScan No data file specified\n"),
            std::string::npos);
}

TEST_F(DbIterTest, DiskFullDuringTheSortIs8214) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += record(11 + i % 3, i, "1");
  writeFile(dir.file("d"), data);
  ParFile p(asciiPar({dir.file("d")}));
  DataCursor cursor(p);
  // The fault scope caps writes at 1000 bytes, far below the 2000 * 12 = 24000 bytes of sorted
  // cells, so the sort fails while writing.
  varsift::io::FaultScope full({.writeBytes = 1000});
  EXPECT_THROW(cursor.open(), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kWriteFailed);
  EXPECT_FALSE(cursor.isOpen());
}

TEST_F(DbIterTest, BinaryRecordsAreTakenAsTheyAreAndChecked) {
  // Three int32 per record (A member, B member, float bits patched in below): (5, 9, 1.5), (3, 1,
  // 2.5), (5, 2, 3.5), (7, 7, 4.5).
  std::vector<int32_t> raw = {5, 9, 0, 3, 1, 0, 5, 2, 0, 7, 7, 0};
  float values[] = {1.5f, 2.5f, 3.5f, 4.5f};
  for (int i = 0; i < 4; ++i) std::memcpy(&raw[3 * i + 2], &values[i], 4);
  std::string bytes(reinterpret_cast<const char*>(raw.data()), raw.size() * 4);
  writeFile(dir.file("bin"), bytes);
  {
    // The constraint on field 0 keeps A from 3 to 6, which drops (7, 7); MaxTrans 0 sets no limit;
    // the rest comes back sorted by A and then B.
    ParFile p(
        parFile("MaxTrans 0\r\nbinaryData " + dir.file("bin") + "\r\nConstraints 2\r\n0 3 6\r\n"));
    DataCursor cursor(p);
    auto got = cells(*cursor.newIterator());
    std::vector<Cell> want = {{{3, 1}, 2.5f}, {{5, 2}, 3.5f}, {{5, 9}, 1.5f}};
    EXPECT_EQ(got, want);
  }
  {
    // A record cut short is an error, not a silent end.
    writeFile(dir.file("bin"), bytes.substr(0, bytes.size() - 2));
    // Cutting two bytes leaves 10 of the last 12-byte record, which fails with 8200 instead of
    // ending the scan quietly.
    ParFile p(parFile("MaxTrans 0\r\nbinaryData " + dir.file("bin") + "\r\n"));
    DbIter it(p);
    EXPECT_THROW(cells(it), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
  }
  {
    ParFile p(parFile("MaxTrans 0\r\nbinaryData " + dir.file("nothere") + "\r\n"));
    EXPECT_THROW(DbIter it(p), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInputFileUnopenable);
    EXPECT_EQ(std::string(KAVFException::getParam(0)), dir.file("nothere"));
  }
}

// A binary record whose member number is not one of the dimension's ends the scan with the
// data-file message naming the file and the record, however large or negative the number.
TEST_F(DbIterTest, BinaryMemberOutOfRangeEndsTheScan) {
  // A is checked against its hierarchy file, so too-large, negative and zero numbers fail there; B
  // has no hierarchy file, so only numbers below 1 (0 and -7) fail.
  for (auto [a, b] : {std::pair{999999, 9}, {-5, 9}, {INT32_MAX, 9}, {0, 9}, {5, 0}, {5, -7}}) {
    SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
    std::vector<int32_t> raw = {5, 9, 0, a, b, 0, 3, 1, 0};
    writeFile(dir.file("bin"),
              std::string(reinterpret_cast<const char*>(raw.data()), raw.size() * 4));
    ParFile p(parFile("MaxTrans 0\r\nbinaryData " + dir.file("bin") + "\r\n"));
    DbIter it(p);
    EXPECT_THROW(cells(it), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kUnknownMember);
    ASSERT_EQ(KAVFException::getParamCount(), 2);
    EXPECT_EQ(std::string(KAVFException::getParam(0)), dir.file("bin"));
    // The bad record is the file's second, counted from 1; the scan stops there, before the third
    // record.
    EXPECT_EQ(std::string(KAVFException::getParam(1)), "2");
  }
}

// A value the kernel cannot hold ends the run with the record, the value and the file named,
// and leaves no temporary file; the largest floats and the denormal range are still read.
TEST_F(DbIterTest, ValuesBeyondTheFloatRangeFailNamingRecordAndFile) {
  writeFile(dir.file("good"), record(11, 1, "3.4028234e38") + record(12, 1, "-3.4028235e38") +
                                  record(13, 1, "1e-42"));
  {
    ParFile p(asciiPar({dir.file("good")}));
    DbIter it(p);
    auto got = cells(it);
    ASSERT_EQ(got.size(), 3u);
    // "3.4028234e38" reads as the largest float and "-3.4028235e38" rounds to its negative; 1e-42
    // is denormal but still above zero.
    EXPECT_EQ(got[0].value, std::numeric_limits<float>::max());
    EXPECT_EQ(got[1].value, -std::numeric_limits<float>::max());
    EXPECT_GT(got[2].value, 0);
  }
  for (const char* bad : {"nan", "inf", "-Infinity", "1e39", "-1e39", "1e300", "3.4028236e38"}) {
    SCOPED_TRACE(bad);
    out.str("");
    writeFile(dir.file("d2"), record(11, 1, "1") + record(12, 1, bad) + record(13, 1, "2"));
    // The good file comes first, yet the bad value is reported as record 2, because record numbers
    // count within each file.
    ParFile p(asciiPar({dir.file("good"), dir.file("d2")}));
    DataCursor cursor(p);
    EXPECT_THROW(cursor.open(), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    ASSERT_EQ(KAVFException::getParamCount(), 2);
    EXPECT_EQ(std::string(KAVFException::getParam(0)),
              "DbIter::next Record 2: the value \"" + std::string(bad) +
                  "\" is not a finite number within the float range");
    EXPECT_EQ(std::string(KAVFException::getParam(1)), dir.file("d2"));
    EXPECT_NE(out.str().find(dir.file("d2")), std::string::npos);
    EXPECT_TRUE(listDir(tmp.path()).empty());
  }
  // Binary records: a stored infinity or NaN fails the same way.
  for (float bad : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    // Both (5, 1) and (3, 1) pass the member checks, so the failure comes only from the second
    // record's value.
    std::vector<int32_t> raw = {5, 1, 0, 3, 1, 0};  // member numbers of dimension A
    float values[] = {1.0f, bad};
    for (int i = 0; i < 2; ++i) std::memcpy(&raw[3 * i + 2], &values[i], 4);
    writeFile(dir.file("bin"), std::string(reinterpret_cast<const char*>(raw.data()), 24));
    ParFile p(parFile("MaxTrans 0\r\nbinaryData " + dir.file("bin") + "\r\n"));
    DbIter it(p);
    EXPECT_THROW(cells(it), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    EXPECT_EQ(std::string(KAVFException::getParam(1)), dir.file("bin"));
    EXPECT_EQ(std::string(KAVFException::getParam(0)).rfind("DbIter::next Record 2: ", 0), 0u);
  }
}

TEST_F(DbIterTest, SortedFileReadFailures) {
  std::string name = dir.file("cells");
  // 20 bytes: a full 12-byte record (1, 2, 0.0f), followed by the 8 member bytes of a second
  // record that has no value.
  std::vector<int32_t> raw = {1, 2, 0, 3, 4};  // one record and the members of a second
  writeFile(name, std::string(reinterpret_cast<const char*>(raw.data()), raw.size() * 4));
  {
    FileIterNode node(name, 2, false);
    EXPECT_NE(node.next(), nullptr);
    EXPECT_THROW(node.next(), KAVFException);
    EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    EXPECT_STREQ(KAVFException::getParam(0), "FileIterNode::read failed");
  }
  {
    // 14 bytes: one record plus 2 bytes of the next record's first member number.
    writeFile(name, std::string(reinterpret_cast<const char*>(raw.data()), 14));
    FileIterNode node(name, 2, false);
    EXPECT_NE(node.next(), nullptr);
    EXPECT_EQ(node.next(), nullptr);  // members cut short: the end
  }
  // The open failure raises 8200 with the fixed text only; the file name goes to the message
  // stream.
  EXPECT_THROW(FileIterNode(dir.file("none"), 2, false), KAVFException);
  EXPECT_EQ(KAVFException::getId(), msg::kInternal);
  EXPECT_STREQ(KAVFException::getParam(0), "FileIterNode:: open failed : ");
}

}  // namespace
