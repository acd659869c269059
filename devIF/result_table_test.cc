/*
 * Tests the bounded, ranked result table and its CSV output. Each test builds a table from a row
 * limit, the dimensions that become leading columns and a measure. It feeds rows through insert,
 * then checks the kept order through rows() or the text that writeCsv produces for a stream or a
 * path. The path tests also check that a write killed partway keeps the previous file, and that an
 * unwritable path ends the process with status 1.
 */
#include "result_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "parameter.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

// Three dimension parameters shared by the tests; only the measure has a member, and that member,
// Sales, heads the measure column in every CSV below, while dimension columns are headed by
// dimension names.
struct Dims {
  KAVFDimensionParameter fixed{"Plan", KAVFSelect, KAVFDense, 1};
  KAVFDimensionParameter region{"Region", KAVFInclude, KAVFSparse, 2};
  KAVFDimensionParameter measure{"Measures", KAVFMeasure, KAVFDense, 3};
  Dims() { measure.setMember("Sales"); }
};

// A one-dimension deviation whose single name is flagged 1, which the CSV writes as bitmap 1;
// score is the magnitude that ranks it, and the distance between value and expected breaks ties.
KAVFDeviation row(const char* name, double score, double value, double expected) {
  KAVFDeviation d(1);
  d.names[0] = name;
  d.flags[0] = 1;
  d.score = score;
  d.value = value;
  d.expected = expected;
  return d;
}

std::vector<std::string> namesOf(const KAVFResultTable& table) {
  std::vector<std::string> out;
  for (const KAVFDeviation* d : table.rows()) out.push_back(d->names[0].c_str());
  return out;
}

// With a limit of 3, equal scores rank by the larger distance between value and expected, so s9far
// (distance 10) precedes s9near (distance 1); s1 is dropped on arrival and s7 later displaces s5.
TEST(ResultTable, KeepsTheBestRowsRankedByScoreThenDistance) {
  Dims dims;
  KAVFResultTable table(3, {&dims.region}, &dims.measure);
  table.insert(row("s5", 5, 0, 0));
  table.insert(row("s9near", 9, 10, 9));
  table.insert(row("s9far", 9, 10, 0));
  table.insert(row("s1", 1, 0, 0));
  table.insert(row("s7", 7, 0, 0));
  EXPECT_EQ(namesOf(table), (std::vector<std::string>{"s9far", "s9near", "s7"}));
  // A row ranking below the last one of a full table is dropped.
  table.insert(row("s6", 6, 0, 0));
  EXPECT_EQ(namesOf(table), (std::vector<std::string>{"s9far", "s9near", "s7"}));
}

// Rows of score 4 with distances 2, 2, 2 and 100 show that the distance is taken as an absolute
// value and that equal distances keep insertion order; the NaN score, inserted first, still ends
// last.
TEST(ResultTable, EqualRowsKeepArrivalOrderAndNaNRanksLast) {
  Dims dims;
  KAVFResultTable table(10, {&dims.region}, &dims.measure);
  table.insert(row("nan", std::nan(""), 0, 0));
  table.insert(row("first", 4, 3, 1));
  table.insert(row("second", 4, 1, 3));
  table.insert(row("third", 4, -2, 0));
  table.insert(row("far", 4, 100, 0));
  EXPECT_EQ(namesOf(table), (std::vector<std::string>{"far", "first", "second", "third", "nan"}));
}

// A limit of 0 keeps nothing, yet writeCsv still writes the version line and the heading of
// dimension names, measure member and the three @ columns, each quoted and followed by a space
// before its comma.
TEST(ResultTable, LimitZeroTakesNoRows) {
  Dims dims;
  KAVFResultTable table(0, {&dims.region}, &dims.measure);
  table.insert(row("a", 9, 1, 0));
  EXPECT_EQ(table.count(), 0u);
  std::ostringstream csv;
  ASSERT_TRUE(table.writeCsv(csv));
  EXPECT_EQ(csv.str(),
            "\"Varsift Version 7.1\"\n"
            "\"Region\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n");
}

// Names are quoted with inner quotes doubled; numbers keep at most 10 significant digits
// (1234567.891234 gives 1234567.891, 0.000123456789012 gives 0.000123456789) and 1e21 takes
// exponent form; the bitmap has one digit per dimension from the flags, 0 then 1.
TEST(ResultTable, CsvRowsQuoteNamesAndWriteTenDigits) {
  Dims dims;
  KAVFResultTable table(5, {&dims.fixed, &dims.region}, &dims.measure);
  KAVFDeviation d(2);
  d.names[0] = "Booked";
  d.flags[0] = 0;
  d.names[1] = "Say \"hi\", all";
  d.flags[1] = 1;
  d.score = 7;
  d.value = 1234567.891234;
  d.expected = 0.000123456789012;
  table.insert(d);
  // d is reused, so the second row keeps the name Booked and both flags; only the region name and
  // the numbers change, and its lower score places it second.
  d.names[1] = "Eden";
  d.score = 4;
  d.value = 1e21;
  d.expected = -2.5;
  table.insert(d);
  std::ostringstream csv;
  ASSERT_TRUE(table.writeCsv(csv));
  EXPECT_EQ(csv.str(),
            "\"Varsift Version 7.1\"\n"
            "\"Plan\" ,\"Region\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n"
            "\"Booked\" ,\"Say \"\"hi\"\", all\" ,1234567.891 ,0.000123456789 ,7 ,01\n"
            "\"Booked\" ,\"Eden\" ,1e+21 ,-2.5 ,4 ,01\n");
}

// With the default converter set to Latin-1, the heading and the row name must both appear in the
// CSV as UTF-8, each byte above 0x7F becoming a two-byte sequence.
TEST(ResultTable, NamesAreWrittenInUtf8FromTheServerEncoding) {
  ASSERT_EQ(KAVString::setDefaultConverter("ISO-8859-1"), 0);
  {
    Dims dims;
    dims.region.setName("R\xe9gion");  // Latin-1 bytes
    KAVFResultTable table(1, {&dims.region}, &dims.measure);
    table.insert(row("M\xfcnchen", 1, 2, 3));
    std::ostringstream csv;
    ASSERT_TRUE(table.writeCsv(csv));
    EXPECT_NE(csv.str().find("\"R\xc3\xa9gion\" ,"), std::string::npos);
    EXPECT_NE(csv.str().find("\"M\xc3\xbc"
                             "nchen\" ,2 ,3 ,1 ,1\n"),
              std::string::npos);
  }
  // Restores the UTF-8 default so later tests in the process convert as usual.
  KAVString::setDefaultConverter("UTF-8");
}

TEST(ResultTable, WriteCsvCreatesTheFile) {
  varsift::testing::ScratchDir dir;
  Dims dims;
  KAVFResultTable table(2, {&dims.region}, &dims.measure);
  table.insert(row("Eden", 5, 10, 2));
  // The path overload reports success as 0, while the stream overload returns true.
  EXPECT_EQ(table.writeCsv(dir.file("out.csv").c_str()), 0);
  EXPECT_EQ(varsift::testing::readFile(dir.file("out.csv")),
            "\"Varsift Version 7.1\"\n"
            "\"Region\" ,\"Sales\" ,\"@Expected\" ,\"@Magnitude\" ,\"@Bitmap\"\n"
            "\"Eden\" ,10 ,2 ,5 ,1\n");
}

// A run killed while it writes the CSV file, before its first byte or halfway, leaves the file
// of an earlier run as it was.
TEST(ResultTable, KilledWriteLeavesTheEarlierFile) {
  varsift::testing::ScratchDir dir;
  Dims dims;
  KAVFResultTable table(2, {&dims.region}, &dims.measure);
  table.insert(row("East", 5, 10, 2));
  const std::string path = dir.file("out.csv"), earlier = "\"an earlier result\"\n";
  // Kills the child once before its first byte and once after 40 bytes, which lies inside the
  // heading line that follows the 22-byte version line.
  for (int64_t killAfter : {0, 40}) {
    // Each round restores the earlier contents so the check after the kill compares against a
    // known file.
    varsift::testing::writeFile(path, earlier);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // In the child only, the fault scope kills the process by a signal once writeBytes bytes are
      // written; the parent's WIFSIGNALED check proves the kill happened.
      varsift::io::FaultScope kill({.writeBytes = killAfter, .writeKills = true});
      table.writeCsv(path.c_str());
      // Reached only if no kill occurred; _exit skips the atexit handlers and stdio flushing
      // inherited from the parent, and the normal exit then fails the WIFSIGNALED check.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << killAfter;
    EXPECT_EQ(varsift::testing::readFile(path), earlier) << killAfter;
  }
}

// The directory missing is never created, so the file cannot be opened; EXPECT_EXIT runs writeCsv
// in a child and requires exit code 1 with any output.
TEST(ResultTableDeathTest, UnwritableCsvEndsTheRun) {
  varsift::testing::ScratchDir dir;
  Dims dims;
  KAVFResultTable table(2, {&dims.region}, &dims.measure);
  std::string path = dir.file("missing/out.csv");
  EXPECT_EXIT(table.writeCsv(path.c_str()), ::testing::ExitedWithCode(1), "");
}

}  // namespace
