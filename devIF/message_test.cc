/*
 * Tests the KAVFMessage channel, which turns each report into an XML document appended to the
 * error file, a block of trace lines and a line in the progress file. Each test starts from reset
 * channel state, with the trace and the progress file in a fresh scratch directory. Expected
 * documents are rebuilt with document(), and trace lines are compared without their source prefix.
 * The cases cover successive reports, a missing parameter, no error file, an unopenable one,
 * encoding and escaping, a failed write and the server message context.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kavf_progress.h"
#include "kavf_trace.h"
#include "message_ids.h"
#include "test_support.h"
#include "varsift_io.h"

namespace {

using varsift::testing::fileExists;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

// The texts of the trace lines, without their "unit:line  " prefix.
std::vector<std::string> traceTexts(const std::string& trace) {
  // Cuts each line at its first double space, so "a.cc:12  first" gives "first". A later double
  // space stays in the text, and a line without one is kept whole.
  std::vector<std::string> texts;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("  ");
    texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return texts;
}

// Builds the exact document the channel is expected to write. number-parameters is params.size(),
// and each value goes into a name attribute as given, so callers must pass it already escaped and
// converted, as the encoding test does.
std::string document(int id, const std::vector<std::string>& params) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<deviation-detection-error-message message-id=\"" +
      std::to_string(id) + "\">\n   <parameter-list number-parameters=\"" +
      std::to_string(params.size()) + "\">\n";
  for (const std::string& p : params) {
    doc += "      <parameter name=\"" + p + "\">\n      </parameter>\n";
  }
  return doc + "   </parameter-list>\n</deviation-detection-error-message>\n";
}

class KAVFMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset runs first so that no error file, context or parameters left by an earlier test are
    // seen here.
    KAVFMessage::reset();
    KAVFTrace::open(log().c_str());
    setProgressFile(progress().c_str());
    initProgressFile();
  }
  void TearDown() override {
    KAVFTrace::destroy();
    setProgressFile(nullptr);
    KAVFMessage::reset();
    // Clears the converter so the ISO-8859-1 converter set by the encoding test does not stay in
    // force for later tests.
    KAVString::setDefaultConverter(0);
  }
  std::string log() const { return dir_.file("trace.log"); }
  std::string progress() const { return dir_.file("progress"); }
  std::string errfile() const { return dir_.file("errors.xml"); }
  std::vector<std::string> trace() {
    // Closes the trace so its text is in the file before it is read, then reopens it. The reopen
    // keeps the earlier lines, and the first-line check in TraceLinesAndMissingParameter reads
    // them afterwards.
    KAVFTrace::close();
    std::vector<std::string> texts = traceTexts(readFile(log()));
    KAVFTrace::reopen(log().c_str());
    return texts;
  }

  ScratchDir dir_;
};

TEST_F(KAVFMessageTest, ReportsBecomeSuccessiveDocuments) {
  writeFile(errfile(), "left over from an earlier run\n");
  KAVFMessage::setErrorFile(errfile().c_str());
  EXPECT_TRUE(KAVFMessage::errorFileOpen());
  EXPECT_EQ("", readFile(errfile()));  // emptied when the name is set

  KAVFMessage::write(msg::kJobFileMissing, "Cannot open file", "job.xml");
  KAVFMessage::write(msg::kJobFileNotParsed, "Logon failed", KAVString("srv"), std::string("user"));
  EXPECT_EQ(document(msg::kJobFileMissing, {"job.xml"}) +
                document(msg::kJobFileNotParsed, {"srv", "user"}),
            readFile(errfile()));
  // The progress file gets one line per report, and both lines carry the same text.
  EXPECT_EQ("8114\n8114\n", readFile(progress()));
  // messageId and paramCount describe the last report only.
  EXPECT_EQ(msg::kJobFileNotParsed, KAVFMessage::messageId());
  EXPECT_EQ(2, KAVFMessage::paramCount());
}

TEST_F(KAVFMessageTest, TraceLinesAndMissingParameter) {
  KAVFMessage::setErrorFile(errfile().c_str());
  // A null parameter ends the counted list. Only "first" is counted, traced and written, yet
  // param(2) still returns "third".
  KAVFMessage::write(msg::kHierarchyTooDeep, "default text", "first", nullptr, "third");
  EXPECT_EQ(1, KAVFMessage::paramCount());
  EXPECT_EQ("third", KAVFMessage::param(2));
  EXPECT_EQ(document(msg::kHierarchyTooDeep, {"first"}), readFile(errfile()));
  EXPECT_EQ(
      (std::vector<std::string>{"8342", "default text", "number of parameters:", "1", "first"}),
      trace());
  // The trace prefix names the channel's own source file.
  std::string line = readFile(log()).substr(0, readFile(log()).find('\n'));
  EXPECT_EQ(0u, line.find("devIF/message.cc:"));

  // A null text with no parameters still gives a document, with an empty parameter-list, appended
  // after the first one.
  KAVFMessage::write(msg::kOlapOpenOutlineFailedNoMessage, nullptr);
  EXPECT_EQ(0, KAVFMessage::paramCount());
  // Indexes past the count, here 0 and 9, give an empty text.
  EXPECT_TRUE(KAVFMessage::param(0).empty());
  EXPECT_TRUE(KAVFMessage::param(9).empty());
  EXPECT_EQ(document(msg::kHierarchyTooDeep, {"first"}) +
                document(msg::kOlapOpenOutlineFailedNoMessage, {}),
            readFile(errfile()));
}

TEST_F(KAVFMessageTest, WithoutErrorFileTraceAndProgressStillWritten) {
  KAVFMessage::write(msg::kJobVersion, "no file", "p1");
  // Without setErrorFile no file is opened, yet the report still reaches the trace and the
  // progress file.
  EXPECT_FALSE(KAVFMessage::errorFileOpen());
  EXPECT_EQ((std::vector<std::string>{"8310", "no file", "number of parameters:", "1", "p1"}),
            trace());
  EXPECT_EQ("8114\n", readFile(progress()));
}

TEST_F(KAVFMessageTest, UnopenableErrorFileIsTracedAndRunGoesOn) {
  std::string bad = dir_.file("missing/dir/errors.xml");
  KAVFMessage::setErrorFile(bad.c_str());
  // The name is kept although the open failed. The file is not created, and the report still goes
  // to the trace and the progress file.
  EXPECT_FALSE(KAVFMessage::errorFileOpen());
  EXPECT_EQ(bad.c_str(), KAVFMessage::errorFileName());
  KAVFMessage::write(msg::kEncodingUnavailable, "text");
  std::vector<std::string> texts = trace();
  ASSERT_GE(texts.size(), 2u);
  // The two failure lines come before the report's own lines, which start with its id.
  EXPECT_EQ("Cannot open error file, maybe the directory does not exist:", texts[0]);
  EXPECT_EQ(bad, texts[1]);
  EXPECT_EQ("8300", texts[2]);
  EXPECT_FALSE(fileExists(bad));
  EXPECT_EQ("8114\n", readFile(progress()));
}

TEST_F(KAVFMessageTest, ParametersAreWrittenAsEscapedUtf8) {
  ASSERT_EQ(0, KAVString::setDefaultConverter("ISO-8859-1"));
  KAVFMessage::setErrorFile(errfile().c_str());
  // The Latin-1 byte 0xE9 in "caf\xE9" comes out as its UTF-8 pair C3 A9, and &, < and " become
  // entities.
  KAVFMessage::write(msg::kOlapInitFailed, "", "caf\xE9", "a&b<c\"d");
  // In the trace check below, index 4 is the first parameter: it comes after the id, the empty
  // default text, the count label and the count.
  EXPECT_EQ(document(msg::kOlapInitFailed, {"caf\xC3\xA9", "a&amp;b&lt;c&quot;d"}),
            readFile(errfile()));
  // The trace keeps the native bytes.
  EXPECT_EQ("caf\xE9", trace()[4]);
}

TEST_F(KAVFMessageTest, FullDiskIsTraced) {
  KAVFMessage::setErrorFile(errfile().c_str());
  KAVFTrace::destroy();  // trace to standard output, which is not a file write
  ::testing::internal::CaptureStdout();
  {
    // Within this scope, writes through varsift::io take no bytes, so writing the report fails.
    // The scope ends before the next report is written.
    varsift::io::FaultScope full({.writeBytes = 0});
    KAVFMessage::write(8314, "disk full");
  }
  std::vector<std::string> texts = traceTexts(::testing::internal::GetCapturedStdout());
  // Six lines: the report's id, its text, the count label and the count 0, then the failure
  // message and the file name.
  ASSERT_EQ(6u, texts.size());
  EXPECT_EQ(
      "Could not write error message to the error file, maybe the filesystem is full? "
      "Filename was:",
      texts[4]);
  EXPECT_EQ(errfile(), texts[5]);
  // The next report is written once the disk has room again.
  KAVFMessage::write(8315, "again");
  // Only the next report is looked for; whether the failed one left any text in the file is not
  // checked.
  EXPECT_NE(std::string::npos, readFile(errfile()).find(document(8315, {})));
}

TEST_F(KAVFMessageTest, ContextOfServerMessage) {
  EXPECT_TRUE(KAVFMessage::context().empty());
  // The context reads " (number) text". A later call replaces it, and an empty text clears it
  // whatever the number.
  KAVFMessage::setContext("Database not found", 1051);
  EXPECT_EQ(" (1051) Database not found", KAVFMessage::context());
  KAVFMessage::setContext("", 7);
  EXPECT_TRUE(KAVFMessage::context().empty());
}

}  // namespace
