/*
 * Checks that raise replaces the whole error record and that a null parameter cuts the count short
 * but not indexed access. It also checks that writeErrorFile appends one escaped XML document per
 * call and reports a file it cannot open on standard output instead of throwing.
 */
#include <gtest/gtest.h>

#include "kavf_exception.h"
#include "message_ids.h"
#include "test_support.h"

using varsift::testing::readFile;
using varsift::testing::ScratchDir;

namespace {

// Swallows the KAVFException that raise is expected to throw; if raise returns normally, the test
// fails.
void raiseAndCatch(auto&&... args) {
  try {
    KAVFException::raise(args...);
  } catch (const KAVFException&) {
    return;
  }
  FAIL() << "raise did not throw";
}

TEST(KAVFExceptionTest, RecordCountsLeadingParametersOnly) {
  // The null second parameter makes the count 1, yet index 2 still returns "ignored".
  raiseAndCatch(msg::kParameterEntry, "Version", static_cast<const char*>(nullptr), "ignored");
  EXPECT_EQ(KAVFException::getId(), msg::kParameterEntry);
  EXPECT_EQ(KAVFException::getParamCount(), 1);
  EXPECT_STREQ(KAVFException::getParam(0), "Version");
  EXPECT_EQ(KAVFException::getParam(1), nullptr);
  EXPECT_STREQ(KAVFException::getParam(2), "ignored");
  EXPECT_EQ(KAVFException::getParam(9), nullptr);
  EXPECT_EQ(KAVFException::getParam(-1), nullptr);

  raiseAndCatch(msg::kOutOfMemory);  // a new error replaces the whole record
  EXPECT_EQ(KAVFException::getId(), msg::kOutOfMemory);
  EXPECT_EQ(KAVFException::getParamCount(), 0);
  EXPECT_EQ(KAVFException::getParam(2), nullptr);
}

TEST(KAVFExceptionTest, ErrorFileHoldsOneEscapedDocumentPerFailure) {
  ScratchDir dir;
  std::string file = dir.file("err.xml");
  raiseAndCatch(msg::kInternal, "a \"q\" & <b> 'ok'", std::string("x.par"));
  KAVFException::writeErrorFile(file.c_str());
  raiseAndCatch(msg::kUsageShown);
  KAVFException::writeErrorFile(file.c_str());

  // Both documents follow each other because the file is opened for appending. In the attribute
  // the double quote, ampersand and less-than are escaped, while greater-than and the apostrophe
  // stay as they are.
  EXPECT_EQ(readFile(file),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<deviation-detection-error-message message-id=\"8200\">\n"
            "   <parameter-list number-parameters=\"2\">\n"
            "      <parameter name=\"a &quot;q&quot; &amp; &lt;b> 'ok'\">\n"
            "      </parameter>\n"
            "      <parameter name=\"x.par\">\n"
            "      </parameter>\n"
            "   </parameter-list>\n"
            "</deviation-detection-error-message>\n"
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<deviation-detection-error-message message-id=\"8212\">\n"
            "   <parameter-list number-parameters=\"0\">\n"
            "   </parameter-list>\n"
            "</deviation-detection-error-message>\n");
}

TEST(KAVFExceptionTest, UnopenableErrorFileIsReportedNotThrown) {
  raiseAndCatch(msg::kParameterFileUnreadable, "p");
  testing::internal::CaptureStdout();
  // The expected text has no space between "errfile" and the name, because writeErrorFile joins
  // them directly.
  KAVFException::writeErrorFile("/nonexistent-dir/err.xml");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Cannot open errfile/nonexistent-dir/err.xml\n");
}

}  // namespace
