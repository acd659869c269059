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

// The kernel is stopped once its input sort has spilled a run into a temporary file, sent the
// signal and let go on: it ends with 128 + the signal and leaves no temporary file.
TEST(InterruptProcessTest, SignalRemovesTemporaryFiles) {
  ScratchDir dir;
  writeFile(dir.file("hier"), hierRecord({11, 21}) + hierRecord({12, 21}));
  // More cells than the input sort holds in its memory (16 MB of 12-byte cells).
  std::string block;
  for (int i = 0; i < 1000; ++i) block += dataRecord({11 + i % 2, 5 + i % 7}, "1.5");
  {
    std::ofstream data(dir.file("dat"), std::ios::binary);
    for (int i = 0; i < 3000; ++i) data << block;
  }
  writeFile(dir.file("par"),
            "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 2\r\n\r\n"
            "1 1\r\nDefault -1\r\n" +
                hierDesc(dir.file("hier"), 2) +
                "\r\n2 1\r\nDefault 0\r\n\r\n\r\nData-Parameters\r\nMaxTrans -1\r\n"
                "asciiData\r\nNumFiles 1\r\n" +
                dataDesc(dir.file("dat"), 2));
  for (auto [signal, status] : {std::tuple{SIGTERM, 143}, {SIGINT, 130}}) {
    SCOPED_TRACE(signal);
    std::string tmp = dir.file("tmp" + std::to_string(signal));
    std::filesystem::create_directory(tmp);
    // The input sort's temporary files go to the system's temporary directory.
    std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    pid_t kernel = varsift::testing::startProgram(
        varsift::testing::builtProgram("kernel/siftcore"),
        {"-par", dir.file("par"), "-space", tmp + "/", "-logfile", dir.file("log")});
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    ASSERT_GT(kernel, 0);
    for (int i = 0; i < 60000 && listDir(tmp).empty(); ++i) usleep(1000);
    ASSERT_EQ(::kill(kernel, SIGSTOP), 0);
    ASSERT_FALSE(listDir(tmp).empty()) << "no run was spilled";
    ASSERT_EQ(::kill(kernel, signal), 0);
    ASSERT_EQ(::kill(kernel, SIGCONT), 0);
    int wait = 0;
    ASSERT_EQ(::waitpid(kernel, &wait, 0), kernel);
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), status);
    EXPECT_TRUE(listDir(tmp).empty());
  }
}

}  // namespace
