#include "cleanup_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "failure_line.h"
#include "kavf_file.h"
#include "kavf_process.h"
#include "kavf_progress.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_ids.h"
#include "replace_file.h"

namespace {
constexpr size_t kMaxLine = 259;

std::string readLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}
}  // namespace

bool readCleanupFile(const std::string& name, CleanupRecord& record) {
  KAVFIFStream in(name.c_str(), KAVF_IN | KAVF_NOCREATE);
  if (!in.is_open()) return false;
  record.logFile = readLine(in);
  record.progressFile = readLine(in);
  record.tmpDir = readLine(in);
  for (pid_t& pid : record.pids) {
    long long id;
    if (!(in >> id)) break;
    pid = static_cast<pid_t>(id);
  }
  in.close();
  return true;
}

int cleanupMain(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: cleanup CLEANUP_FILE\n"
        "Ends the cubesift and siftcore processes that an interrupted run recorded in its cleanup\n"
        "file and removes the run's temporary directory; appends progress code 8118.\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cleanup (Varsift) %s\n", varsift::kVersion);
    return 0;
  }
  if (argc != 2) {
    KAVF_TRACE("Usage: Cleanup <cleanupFile>");
    return -2;
  }
  CleanupRecord record;
  record.cleanupFile = argv[1];
  if (!readCleanupFile(record.cleanupFile, record)) {
    KAVF_TRACE("CleanUpFile cannot be opened");
    return -2;
  }
  KAVFTrace::reopen(record.logFile.c_str());

  int status = 0;
  for (pid_t pid : record.pids) {
    if (pid == 0) continue;
    // KAVFProcess::kill refuses ids that no longer name cubesift or siftcore.
    if (KAVFProcess::kill(pid) == 0) {
      KAVF_TRACE("Killed Process: ", pid);
    } else {
      KAVF_TRACE("Unable to kill Process: ", pid);
      status = -2;
    }
  }

  if (!record.tmpDir.empty()) {
    if (KAVFTemp::removeDir(record.tmpDir.c_str()) == 0) {
      KAVF_TRACE("Removed Directory:", record.tmpDir);
    } else {
      KAVF_TRACE("Cannot remove Directory:", record.tmpDir);
      status = -2;
    }
  }

  if (!varsift::replaceFile(record.cleanupFile, "")) {
    KAVF_TRACE("CleanUpFile cannot be opened");
    status = -2;
  }

  setProgressFile(record.progressFile.empty() ? nullptr : record.progressFile.c_str());
  writeProgress(msg::kProgressCleanupDone);
  KAVFTrace::destroy();
  return status;
}
