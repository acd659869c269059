/*
 * Tests writeStringToFile's record layout, its item numbering shared across pieces and with
 * getItemNumber, the record length, the flushing of large pieces and the six-column limit. It then
 * runs writeReport against an OpenCube fixture for one cell and checks the message id of each
 * failure path.
 */
#include "write_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "exchange_testing.h"
#include "message.h"
#include "message_ids.h"
#include "varsift_io.h"

namespace {

// Numbers follow first appearance: Jan 1, Eden 2, Ea 3, Feb 4.
TEST(WriteStringToFile, NamesBecomeItemNumbersAndValuesFifteenColumns) {
  KAVFOlapWriteReport writer(nullptr, nullptr);
  std::ostringstream out;
  ASSERT_EQ(writer.writeStringToFile(out,
                                     "Jan\tEden\t100\n"
                                     "Jan\tEa\t-2.5\n"
                                     "Feb\tEden\t123456789012345678\n"),
            0);
  EXPECT_EQ(out.str(),
            "     1      2             100\r\n"
            "     1      3            -2.5\r\n"
            "     4      2 123456789012345\r\n");
  // Two member fields of seven bytes (six digits and a blank), the 15-column value and "\r\n" make
  // 31.
  EXPECT_EQ(writer.getRecordLength(), 7 * 2 + 15 + 2);
  EXPECT_EQ(*writer.getMemberName(3), "Ea");
  // Numbering goes on across pieces; the dictionary is shared with the hierarchy files.
  EXPECT_EQ(writer.getItemNumber("Feb"), 4);
  EXPECT_EQ(writer.getItemNumber("Mar"), 5);
}

TEST(WriteStringToFile, CarriageReturnsBelongToTokensAndATrailingLineIsAValue) {
  KAVFOlapWriteReport writer(nullptr, nullptr);
  std::ostringstream out;
  // The '\r' before the TAB stays in the name "A\r", the one before the line feed stays in the
  // value "7\r", and the unterminated "B\t8" still becomes a record.
  ASSERT_EQ(writer.writeStringToFile(out, "A\r\t7\r\nB\t8"), 0);
  EXPECT_EQ(out.str(),
            "     1              7\r\r\n"
            "     2               8\r\n");
  EXPECT_EQ(*writer.getMemberName(1), "A\r");
  // An empty value is written as blanks.
  std::ostringstream out2;
  // "A\r" keeps number 1, and the empty value is padded to 15 blanks.
  ASSERT_EQ(writer.writeStringToFile(out2, "A\r\t\n"), 0);
  EXPECT_EQ(out2.str(), "     1                \r\n");
}

TEST(WriteStringToFile, RecordLengthComesFromTheFirstLineOfEachPiece) {
  KAVFOlapWriteReport writer(nullptr, nullptr);
  std::ostringstream out;
  ASSERT_EQ(writer.writeStringToFile(out, "a\tb\tc\t1\n"), 0);
  // Three fields of 7, the value of 15 and the line end give 38.
  EXPECT_EQ(writer.getRecordLength(), 38);
  ASSERT_EQ(writer.writeStringToFile(out, std::string(200000, 'x') + "\n"), 0);
  // A line without TAB is a value alone, cut to 15, giving 17; the second piece's first line
  // overwrites the length.
  EXPECT_EQ(writer.getRecordLength(), 17);
}

TEST(WriteStringToFile, LargePiecesAreWrittenWhole) {
  KAVFOlapWriteReport writer(nullptr, nullptr);
  std::string piece;
  // The 100 names m0 to m99 get numbers 1 to 100, and every record is 24 bytes, so the buffer
  // passes 65536 bytes several times.
  for (int i = 0; i < 20000; ++i)
    piece += "m" + std::to_string(i % 100) + "\t" + std::to_string(i) + "\n";
  std::ostringstream out;
  ASSERT_EQ(writer.writeStringToFile(out, piece), 0);
  ASSERT_EQ(out.str().size(), 20000u * 24);
  EXPECT_EQ(out.str().substr(24 * 19999), "   100           19999\r\n");
}

TEST(WriteStringToFile, ItemNumbersBeyondSixColumnsStopTheRun) {
  KAVFOlapWriteReport writer(nullptr, nullptr);
  // Takes numbers 1 to 999998, which leaves exactly one free number for "last".
  for (int i = 1; i < KAV_MAX_ITEM_NUMBER; ++i) writer.getItemNumber(std::to_string(i));
  std::ostringstream out;
  // The last number that fits is still handed out ...
  ASSERT_EQ(writer.writeStringToFile(out, "last\t1\n"), 0);
  EXPECT_EQ(out.str(), "999999               1\r\n");
  // ... the next name stops the conversion; known names keep their numbers.
  std::ostringstream out2;
  KAVFMessage::reset();
  // "last" resolves to its number, but the new name "one more" exceeds the limit.
  EXPECT_EQ(writer.writeStringToFile(out2, "last\t1\none more\t2\n"), -2);
  EXPECT_EQ(KAVFMessage::messageId(), msg::kTooManyItems);
  EXPECT_EQ(writer.getItemNumber("one more"), -1);
  EXPECT_EQ(writer.getItemNumber("last"), KAV_MAX_ITEM_NUMBER);
}

using exchange_testing::dimension;
using exchange_testing::OpenCube;

// Sets up a measure dimension and a Chain dimension holding the given member, and resets messages
// so each test sees only its own.
struct Extraction {
  OpenCube cube{"Deep"};
  KAVFParameter param;
  KAVFOlapWriteReport writer{&param, &cube.olap};
  varsift::testing::ScratchDir dir;
  explicit Extraction(const char* member, std::vector<const char*> nonAdditive = {}) {
    param.setSubjectApplication("Yard");
    param.setSubjectDatabase("Deep");
    param.setNumberOfDimensions(2);
    param.setDimension(0, dimension("Measures", KAVFMeasure, KAVFDense, 0, {{"Sales", {}}}));
    param.setDimension(1, dimension("Chain", KAVFInclude, KAVFSparse, 1, {{member, nonAdditive}}));
    EXPECT_EQ(writer.setReport(&param), 0);
    KAVFMessage::reset();
  }
};

TEST(WriteReport, OneCellOfTheDeepChain) {
  Extraction x("L20");
  const std::string path = x.dir.file("dat");
  ASSERT_EQ(x.writer.writeReport(path.c_str()), 0);
  EXPECT_EQ(varsift::testing::readFile(path), "     1               1\r\n");
  // Number 1 comes from the server's output, which names L22 for the parameters' L20.
  EXPECT_EQ(*x.writer.getMemberName(1), "L22");
  EXPECT_EQ(std::string(x.writer.getDataFileName().c_str()), path);
}

TEST(WriteReport, FailuresAreReportedWithTheirIds) {
  {
    // The server refuses the script: its message goes along.
    Extraction x("Nowhere");
    EXPECT_EQ(x.writer.writeReport(x.dir.file("dat").c_str()), -2);
    EXPECT_EQ(KAVFMessage::messageId(), msg::kReportFailed);
    EXPECT_NE(std::string(KAVFMessage::param(0).c_str()).find("Nowhere"), std::string::npos);
  }
  {
    // A slice without cells: a report without rows.
    Extraction x("Empty");
    EXPECT_EQ(x.writer.writeReport(x.dir.file("dat").c_str()), -2);
    EXPECT_EQ(KAVFMessage::messageId(), msg::kNoDataNoMessage);
    EXPECT_EQ(std::string(KAVFMessage::param(0).c_str()), "Deep");
    EXPECT_EQ(std::string(KAVFMessage::param(1).c_str()), "Yard");
  }
  {
    Extraction x("L20");
    // Opening fails for this path, so the open step's id is set.
    EXPECT_EQ(x.writer.writeReport(x.dir.file("no/dat").c_str()), -2);
    EXPECT_EQ(KAVFMessage::messageId(), msg::kFileUnopenable);
  }
  {
    // A full disk while the records are written.
    Extraction x("L20");
    {
      // With writes failing, the loss is caught by the flush in KAVFCloseKernelFile.
      varsift::io::FaultScope full({.writeBytes = 0});
      EXPECT_EQ(x.writer.writeReport(x.dir.file("dat").c_str()), -2);
    }
    EXPECT_EQ(KAVFMessage::messageId(), msg::kFileWriteFailed);
  }
}

}  // namespace
