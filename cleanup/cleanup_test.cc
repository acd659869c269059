// The cleanup program, run as a real process against real processes and directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavf_cleanup.h"
#include "test_support.h"
#include "varsift_io.h"

using varsift::testing::fileExists;
using varsift::testing::readFile;
using varsift::testing::runProgram;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

std::string cleanupProgram() {
  return varsift::testing::builtProgram("cleanup/cleanup");
}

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

// A recorded process that has already ended (the usual case after a kill of the run), or whose
// id now belongs to another program, is left alone and counts as ended: cleanup says so, removes
// the directory and the unfinished copies of the cleanup file a killed writer left, and exits 0.
TEST(CleanupProgramTest, ProcessesAlreadyEndedAndUnfinishedRecords) {
  ScratchDir dir;
  pid_t other = varsift::testing::startProgram("/bin/sleep", {"60"});  // sleep under its name
  pid_t gone = varsift::testing::startProgram("/bin/true", {});
  ASSERT_GT(other, 0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  usleep(100000);
  std::string tmp = makeTree(dir), prog = dir.file("prog");
  std::string file = dir.file("cleanup.txt");
  writeFile(file, "\n" + prog + "\n" + tmp + "\n" + std::to_string(gone) + "\n" +
                      std::to_string(other) + "\n");
  // Left by writers killed before their rename, beside files that are no such copies.
  writeFile(file + ".4242.new", "\n\n" + tmp + "\n");
  writeFile(file + ".77.new", "");
  writeFile(file + ".x1.new", "kept");
  writeFile(dir.file("other.txt.4242.new"), "kept");

  auto r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (pid_t pid : {gone, other}) {
    EXPECT_NE(r.out.find("  Process already ended: " + std::to_string(pid) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cleanup: process " + std::to_string(pid) + " had already ended\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("cleanup: removed directory " + tmp + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cleanup: removed unfinished record " + file + ".4242.new\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(::kill(other, 0), 0) << "the unrelated process must still run";
  EXPECT_FALSE(fileExists(tmp));
  EXPECT_FALSE(fileExists(file + ".4242.new"));
  EXPECT_FALSE(fileExists(file + ".77.new"));
  EXPECT_TRUE(fileExists(file + ".x1.new"));
  EXPECT_TRUE(fileExists(dir.file("other.txt.4242.new")));
  EXPECT_EQ(readFile(file), "");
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

  // A directory already gone is clean; one that cannot be removed (here: no directory) makes
  // the status -2; the file is still emptied.
  writeFile(file, "\n\n" + dir.file("no-such-dir") + "\n");
  r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Directory already removed:" + dir.file("no-such-dir")),
            std::string::npos);
  writeFile(dir.file("plain"), "x");
  writeFile(file, "\n\n" + dir.file("plain") + "\n");
  r = runProgram(cleanupProgram(), {file});
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.out.find("  Cannot remove Directory:" + dir.file("plain")), std::string::npos);
  EXPECT_NE(r.err.find("cleanup: cannot remove directory " + dir.file("plain")), std::string::npos);
  EXPECT_EQ(readFile(file), "");
}

// Every change of the cleanup file replaces it whole. The driver's sequence of changes is killed
// before and in the middle of each of its writes: the file then holds one of the records the
// sequence writes (or does not exist yet), never an empty or cut record, and when it names the
// run's directory the cleanup program removes that directory; it also removes the unfinished
// copy of the record that the killed writer left.
TEST(CleanupFileTest, KillAtEveryWriteLeavesAWholeRecord) {
  ScratchDir dir;
  const std::string file = dir.file("cleanup.txt"), log = dir.file("run.log"),
                    prog = dir.file("prog"), tmp = dir.file("run-tmp");
  auto sequence = [&] {
    KAVFInterfaceCleanUp& c = KAVFInterfaceCleanUp::instance();
    c.reset();
    c.setCleanUpFile(file.c_str());
    c.setProcessId(getpid());
    c.registerLogFile(log.c_str());
    c.registerProgressFile(prog.c_str());
    c.setTmpDir(tmp.c_str());
    KAVFInterfaceCleanUp::appendProcessId(file.c_str(), getpid());  // the kernel's entry
    c.write();
    c.cleanup();
  };
  auto records = [&](pid_t pid) {
    std::string p = std::to_string(pid) + "\n";
    return std::vector<std::string>{"\n\n\n" + p,
                                    log + "\n\n\n" + p,
                                    log + "\n" + prog + "\n\n" + p,
                                    log + "\n" + prog + "\n" + tmp + "\n" + p,
                                    log + "\n" + prog + "\n" + tmp + "\n" + p + p,
                                    log + "\n" + prog + "\n" + tmp + "\n" + p,
                                    log + "\n" + prog + "\n\n" + p,
                                    log + "\n" + prog + "\n\n"};
  };
  // Kill points: the byte counts before and halfway through each record's write.
  auto killPoints = [&](pid_t pid) {
    std::vector<int64_t> points;
    int64_t written = 0;
    for (const std::string& r : records(pid)) {
      points.push_back(written);
      points.push_back(written + static_cast<int64_t>(r.size()) / 2);
      written += static_cast<int64_t>(r.size());
    }
    return points;
  };
  for (size_t point = 0; point < killPoints(1).size(); ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    std::filesystem::remove(file);
    std::filesystem::create_directories(tmp + "/sub");
    writeFile(tmp + "/sub/dat_1", "cells");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      varsift::io::FaultScope kill({.writeBytes = killPoints(getpid())[point], .writeKills = true});
      sequence();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (fileExists(file)) {  // else killed at the first write
      std::string got = readFile(file);
      std::vector<std::string> whole = records(child);
      ASSERT_NE(std::find(whole.begin(), whole.end(), got), whole.end()) << got;
      runProgram(cleanupProgram(), {file});
      if (got.find(tmp) != std::string::npos) {
        EXPECT_FALSE(fileExists(tmp));
      }
    } else {
      runProgram(cleanupProgram(), {file});
    }
    // No unfinished copy of the record stays beside it.
    for (const std::string& name : varsift::testing::listDir(dir.path())) {
      EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    }
  }
}

}  // namespace
