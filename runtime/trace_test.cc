/*
 * Tests the trace channel, the progress file and the cleanup-registration file through their
 * public calls, capturing standard output with gtest's internal capture helpers. Tests that open a
 * trace file end with KAVFTrace::destroy so the next test starts with no stream object, and the
 * cleanup test resets the shared registry before and after use.
 */
#include <gtest/gtest.h>

#include "kavf_cleanup.h"
#include "kavf_progress.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_ids.h"
#include "test_support.h"

using varsift::testing::readFile;
using varsift::testing::ScratchDir;

namespace {

TEST(KAVFTraceTest, LinesFollowTheStreamThroughOpenCloseAndReopen) {
  ScratchDir dir;
  std::string first = dir.file("a.log"), second = dir.file("b.log");
  testing::internal::CaptureStdout();
  KAVF_TRACE("before ", 1);
  KAVFTrace::open(first.c_str());
  KAVF_TRACE("in a");
  KAVFTrace::open(second.c_str());  // closes a, appends to b
  KAVF_TRACE("in b");
  KAVFTrace::close();
  KAVF_TRACE("kernel runs");
  KAVFTrace::reopen(second.c_str());
  KAVF_TRACE("after");
  KAVFTrace::destroy();
  std::string out = testing::internal::GetCapturedStdout();

  // The trace output names the source file of the call, and each message body appears indented by
  // two spaces and ends in a newline.
  EXPECT_NE(out.find("runtime/trace_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("  before 1\n"), std::string::npos);
  EXPECT_NE(out.find("  kernel runs\n"), std::string::npos);
  // A line traced while a file was open must not also reach standard output.
  EXPECT_EQ(out.find("in a"), std::string::npos);
  EXPECT_NE(readFile(first).find("  in a\n"), std::string::npos);
  std::string b = readFile(second);
  EXPECT_NE(b.find("  in b\n"), std::string::npos);
  EXPECT_NE(b.find("  after\n"), std::string::npos);
  // close() sent "kernel runs" to standard output, and reopen appended rather than truncated, so
  // "in b" survives beside "after".
  EXPECT_EQ(b.find("kernel runs"), std::string::npos);
}

TEST(KAVFTraceTest, UnopenableFileIsTracedToStandardOutput) {
  testing::internal::CaptureStdout();
  // The directory does not exist, so open fails; both the failure message and later lines go to
  // standard output.
  KAVFTrace::open("/nonexistent-dir/t.log");
  KAVF_TRACE("still here");
  KAVFTrace::destroy();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  Cannot open trace file: /nonexistent-dir/t.log\n"), std::string::npos);
  EXPECT_NE(out.find("  still here\n"), std::string::npos);
}

TEST(ProgressFileTest, AppendsCodesAndReportsFailure) {
  ScratchDir dir;
  setProgressFile(nullptr);
  // With no progress file set, writeProgress returns 0.
  EXPECT_EQ(writeProgress(msg::kProgressInputRead), 0);

  std::string file = dir.file("prog.txt");
  varsift::testing::writeFile(file, "old\n");
  setProgressFile(file.c_str());
  // initProgressFile empties an existing file, so the "old" line is gone.
  initProgressFile();
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(writeProgress(msg::kProgressReadingData), 1);
  EXPECT_EQ(writeProgress(msg::kProgressKernelFilesNext), 1);
  // Each call appends its code on a line of its own, in call order.
  EXPECT_EQ(readFile(file), "8102\n8100\n");

  // A path under a missing directory cannot be written, so writeProgress returns 0.
  setProgressFile(dir.file("missing/prog.txt").c_str());
  EXPECT_EQ(writeProgress(msg::kProgressFailed), 0);
  // Clears the setting so later tests see no progress file.
  setProgressFile(nullptr);
}

TEST(CleanupFileTest, RegistrationRewritesTheFile) {
  ScratchDir dir;
  auto& reg = KAVFInterfaceCleanUp::instance();
  reg.reset();
  testing::internal::CaptureStdout();
  // setProcessId refuses until a cleanup file name is set and says why on standard output.
  EXPECT_FALSE(reg.setProcessId(42));  // no cleanup file name yet
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Cannot write Cleanup-Information, because function setCleanUpFile was "
                     "not called"),
            std::string::npos);

  std::string file = dir.file("cleanup.txt");
  reg.setCleanUpFile(file.c_str());
  EXPECT_TRUE(reg.clearProcessId());
  // The file holds the log file, progress file and tmp directory one per line, followed by process
  // ids; with none registered that is three empty lines.
  EXPECT_EQ(readFile(file), "\n\n\n");  // three lines without a process id
  ASSERT_TRUE(reg.setProcessId(4711));
  ASSERT_TRUE(reg.registerLogFile("run.log"));
  ASSERT_TRUE(reg.registerProgressFile("prog.txt"));
  std::string tmp = dir.file("tmp1");
  ASSERT_EQ(KAVFTemp::createDir(tmp.c_str()), 0);
  ASSERT_TRUE(reg.setTmpDir(tmp.c_str()));
  EXPECT_EQ(readFile(file), "run.log\nprog.txt\n" + tmp + "\n4711\n");

  // The static appendProcessId adds the id as a last line of the named file.
  ASSERT_TRUE(KAVFInterfaceCleanUp::appendProcessId(file.c_str(), 99));
  EXPECT_EQ(readFile(file), "run.log\nprog.txt\n" + tmp + "\n4711\n99\n");

  // cleanup removes the registered tmp directory and rewrites the file with an empty directory
  // line and no process ids.
  EXPECT_TRUE(reg.cleanup());
  EXPECT_FALSE(varsift::testing::fileExists(tmp));
  EXPECT_EQ(readFile(file), "run.log\nprog.txt\n\n");
  reg.reset();
}

}  // namespace
