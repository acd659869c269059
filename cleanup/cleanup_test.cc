// The cleanup program, run as a real process against real processes and directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

using varsift::testing::fileExists;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

std::string cleanupProgram() { return varsift::testing::builtProgram("cleanup/cleanup"); }

// A long-running process whose program name is `name`: a link to sleep under that name.
pid_t startNamed(const ScratchDir& dir, const std::string& name) {
  std::string link = dir.file(name);
  std::filesystem::create_symlink("/bin/sleep", link);
  return varsift::testing::startProgram(link, {"60"});
}

// The exit of a process that cleanup ended (reaped here, as the child's parent).
bool endedBySignal(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
}

std::string makeTree(const ScratchDir& dir) {
  std::string tmp = dir.file("run-tmp");
  std::filesystem::create_directories(tmp + "/a/b");
  writeFile(tmp + "/a/b/dat_1", "x");
  writeFile(tmp + "/par_2", "y");
  return tmp;
}

TEST(CleanupProgramTest, EndsRecordedProcessesRemovesTheDirectoryAndEmptiesTheFile) {
  ScratchDir dir;
  pid_t driver = startNamed(dir, "cubesift");
  pid_t kernel = startNamed(dir, "siftcore");
  ASSERT_GT(driver, 0);
  ASSERT_GT(kernel, 0);
  usleep(100000);  // let exec finish so the process carries its new name
  std::string tmp = makeTree(dir), log = dir.file("run.log"), prog = dir.file("prog");
  writeFile(log, "driver line\n");
  writeFile(prog, "8102\n");
  std::string file = dir.file("cleanup.txt");
  writeFile(file, log + "\n" + prog + "\n" + tmp + "\n" + std::to_string(driver) + "\n" +
                      std::to_string(kernel) + "\n");

  auto r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(endedBySignal(driver));
  EXPECT_TRUE(endedBySignal(kernel));
  EXPECT_FALSE(fileExists(tmp));
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(readFile(prog), "8102\n8118\n");
  std::string logText = readFile(log);
  EXPECT_NE(logText.find("  Killed Process: " + std::to_string(driver) + "\n"), std::string::npos);
  EXPECT_NE(logText.find("  Killed Process: " + std::to_string(kernel) + "\n"), std::string::npos);
  EXPECT_NE(logText.find("  Removed Directory:" + tmp + "\n"), std::string::npos);
  EXPECT_EQ(logText.rfind("driver line\n", 0), 0u);

  // A second start reads the emptied file: nothing to end or remove, no progress file named.
  r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(prog), "8102\n8118\n");
}

TEST(CleanupProgramTest, NeverEndsAProcessOfAnotherProgram) {
  ScratchDir dir;
  // A recorded id that now belongs to some other program (here: sleep under its own name).
  pid_t other = varsift::testing::startProgram("/bin/sleep", {"60"});
  ASSERT_GT(other, 0);
  usleep(100000);
  std::string tmp = makeTree(dir), prog = dir.file("prog");
  std::string file = dir.file("cleanup.txt");
  writeFile(file, "\n" + prog + "\n" + tmp + "\n" + std::to_string(other) + "\n");

  auto r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 254);  // -2
  EXPECT_NE(r.out.find("  Unable to kill Process: " + std::to_string(other) + "\n"),
            std::string::npos);
  EXPECT_EQ(::kill(other, 0), 0) << "the unrelated process must still run";
  EXPECT_FALSE(fileExists(tmp)) << "the directory is removed all the same";
  EXPECT_EQ(readFile(prog), "8118\n");
  ::kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST(CleanupProgramTest, BadStarts) {
  ScratchDir dir;
  auto r = runProgram(cleanupProgram(), {});
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.out.find("  Usage: Cleanup <cleanupFile>\n"), std::string::npos);

  r = runProgram(cleanupProgram(), {dir.file("missing.txt")});
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.out.find("  CleanUpFile cannot be opened\n"), std::string::npos);
  EXPECT_FALSE(fileExists(dir.file("missing.txt")));

  // Only the three text lines, an empty directory line: nothing to kill or remove.
  std::string file = dir.file("c.txt"), prog = dir.file("prog");
  writeFile(file, "\r\n" + prog + "\r\n\r\n");
  r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Directory"), std::string::npos);
  EXPECT_EQ(readFile(prog), "8118\n");

  // A directory that cannot be removed makes the status -2; the file is still emptied.
  writeFile(file, "\n\n" + dir.file("no-such-dir") + "\n");
  r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.out.find("  Cannot remove Directory:" + dir.file("no-such-dir")), std::string::npos);
  EXPECT_EQ(readFile(file), "");
}

}  // namespace
