// siftcore as a real process, ended by SIGTERM or SIGINT in the middle of a run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "input/input_files_testing.h"
#include "test_support.h"

using kernel_testing::dataDesc;
using kernel_testing::dataRecord;
using kernel_testing::hierDesc;
using kernel_testing::hierRecord;
using varsift::testing::listDir;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

// The hierarchy and parameter files of a two-dimension cube over the data file "dat".
void writeParameters(const ScratchDir& dir) {
  writeFile(dir.file("hier"), hierRecord({11, 21}) + hierRecord({12, 21}));
  writeFile(dir.file("par"),
            "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
            "1 1\r\nDefault -1\r\n" +
                hierDesc(dir.file("hier"), 2) +
                "\r\n2 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\n"
                "asciiData\r\nNumFiles 1\r\n" +
                dataDesc(dir.file("dat"), 2));
}

// The kernel is stopped once its input sort has spilled a run into a temporary file, sent the
// signal and let go on: it ends with 128 + the signal and leaves no temporary file, and none
// was ever outside its space directory.
TEST(InterruptProcessTest, SignalRemovesTemporaryFiles) {
  ScratchDir dir;
  // More cells than the input sort holds in its memory (16 MB of 12-byte cells).
  std::string block;
  for (int i = 0; i < 1000; ++i) block += dataRecord({11 + i % 2, 5 + i % 7}, "1.5");
  {
    std::ofstream data(dir.file("dat"), std::ios::binary);
    for (int i = 0; i < 3000; ++i) data << block;
  }
  writeParameters(dir);
  for (auto [signal, status] : {std::tuple{SIGTERM, 143}, {SIGINT, 130}}) {
    SCOPED_TRACE(signal);
    // Every temporary file of the run, the input sort's too, goes to the space directory; the
    // system's temporary directory stays empty.
    std::string space = dir.file("space" + std::to_string(signal));
    std::string sys = dir.file("sys" + std::to_string(signal));
    std::filesystem::create_directory(space);
    std::filesystem::create_directory(sys);
    std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", sys.c_str(), 1);
    pid_t kernel = varsift::testing::startProgram(
        varsift::testing::builtProgram("kernel/siftcore"),
        {"-par", dir.file("par"), "-space", space + "/", "-logfile", dir.file("log")});
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    ASSERT_GT(kernel, 0);
    for (int i = 0; i < 60000 && listDir(space).empty() && listDir(sys).empty(); ++i) usleep(1000);
    ASSERT_EQ(::kill(kernel, SIGSTOP), 0);
    EXPECT_FALSE(listDir(space).empty()) << "no run was spilled";
    EXPECT_TRUE(listDir(sys).empty());
    ASSERT_EQ(::kill(kernel, signal), 0);
    ASSERT_EQ(::kill(kernel, SIGCONT), 0);
    int wait = 0;
    ASSERT_EQ(::waitpid(kernel, &wait, 0), kernel);
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), status);
    EXPECT_TRUE(listDir(space).empty());
    EXPECT_TRUE(listDir(sys).empty());
  }
}

// A signal at any moment of the kernel's start, while it adds its process id to the cleanup
// file among others: the kernel ends with 143 (or by the signal, before it ran at all) and
// leaves the cleanup file whole, with no unfinished copy beside it.
TEST(InterruptProcessTest, EarlySignalsLeaveTheCleanupFileWhole) {
  ScratchDir dir;
  std::string data;
  for (int i = 0; i < 2000; ++i) data += dataRecord({11 + i % 2, 5 + i % 7}, "1.5");
  writeFile(dir.file("dat"), data);
  writeParameters(dir);
  std::filesystem::create_directory(dir.file("space"));
  const std::string cleanup = dir.file("cleanup.txt");
  const std::string record = dir.file("log") + "\n" + dir.file("prog") + "\n\n4242\n";
  for (int delay = 0; delay <= 40; delay += 2) {
    SCOPED_TRACE("signal after " + std::to_string(delay) + " ms");
    writeFile(cleanup, record);
    pid_t kernel = varsift::testing::startProgram(
        varsift::testing::builtProgram("kernel/siftcore"),
        {"-par", dir.file("par"), "-space", dir.file("space") + "/", "-resFile", dir.file("res"),
         "-logfile", dir.file("log"), "-cleanupfile", cleanup});
    ASSERT_GT(kernel, 0);
    usleep(delay * 1000);
    ::kill(kernel, SIGTERM);
    int wait = 0;
    ASSERT_EQ(::waitpid(kernel, &wait, 0), kernel);
    if (WIFEXITED(wait)) {
      EXPECT_TRUE(WEXITSTATUS(wait) == 143 || WEXITSTATUS(wait) == 0) << WEXITSTATUS(wait);
    } else {
      EXPECT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGTERM);
    }
    const std::string after = varsift::testing::readFile(cleanup);
    EXPECT_TRUE(after == record || after == record + std::to_string(kernel) + "\n") << after;
    for (const std::string& name : listDir(dir.path())) {
      EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    }
    EXPECT_TRUE(listDir(dir.file("space")).empty());
  }
}

}  // namespace
