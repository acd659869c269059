// The cleanup program: ends the processes and removes the temporary directory that an
// interrupted run recorded in its cleanup file, and the unfinished copies of that file a killed
// writer left beside it. A process that has already ended and a directory already gone are no
// failures: the program says so and goes on.
#pragma once

#include <sys/types.h>

#include <string>

struct CleanupRecord {
  pid_t pids[2] = {0, 0};
  std::string tmpDir;
  std::string logFile;
  std::string progressFile;
  std::string cleanupFile;
};

// Reads the cleanup file into the record; false when it cannot be opened.
bool readCleanupFile(const std::string& name, CleanupRecord& record);

// Runs the program; returns 0 or -2.
int cleanupMain(int argc, char** argv);
