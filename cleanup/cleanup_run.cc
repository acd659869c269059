#include "cleanup_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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
enum class Ended { kKilled, kGone, kFailed };

// Ends a recorded process. An id that names no process any more, or one that now names another
// program (an old id used again), means the recorded process has already ended.
Ended endProcess(pid_t pid) {
  if (KAVFProcess::kill(pid) == 0) return Ended::kKilled;
  const int error = errno;
  if ((::kill(pid, 0) != 0 && errno == ESRCH) || !KAVFProcess::isVarsiftProcess(pid)) {
    return Ended::kGone;
  }
  errno = error;
  return Ended::kFailed;
}

// The records that a writer killed before renaming them over the cleanup file left beside it
// ("<file>.<process id>.new"), removed; returns their names.
std::vector<std::string> removeStrayRecords(const std::string& cleanupFile) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  fs::path file(cleanupFile);
  // The writer replaces the file a link points to, and leaves its record beside that one.
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    file = fs::canonical(file, ec);
    if (ec) return removed;
  }
  ec.clear();
  const std::string base = file.filename().string() + ".";
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
        name.compare(name.size() - 4, 4, ".new") != 0) {
      continue;
    }
    const std::string pid = name.substr(base.size(), name.size() - base.size() - 4);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
  }
  return removed;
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
        "file, removes the run's temporary directory and unfinished copies of the cleanup file\n"
        "(CLEANUP_FILE.<pid>.new), empties the cleanup file and appends progress code 8118.\n"
        "Says what it did on standard output; exit status 0 when everything is clean (a process\n"
        "that had already ended and a directory already gone count as clean), else 254.\n",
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
    // A writer killed at its first record leaves only its unfinished copy.
    for (const std::string& stray : removeStrayRecords(record.cleanupFile)) {
      std::printf("cleanup: removed unfinished record %s\n", stray.c_str());
    }
    return -2;
  }
  KAVFTrace::reopen(record.logFile.c_str());

  // What was done goes to the run's log (traced) and, one line each, to standard output; a
  // failure to standard error. A process that has already ended (the usual case after a kill)
  // and a directory that is already gone are done, not failures.
  int status = 0;
  auto say = [](const std::string& line) { std::printf("cleanup: %s\n", line.c_str()); };
  auto complain = [&status](const std::string& line) {
    std::fprintf(stderr, "cleanup: %s\n", line.c_str());
    status = -2;
  };
  for (pid_t pid : record.pids) {
    if (pid == 0) continue;
    const std::string id = std::to_string(pid);
    switch (endProcess(pid)) {
      case Ended::kKilled:
        KAVF_TRACE("Killed Process: ", pid);
        say("ended process " + id);
        break;
      case Ended::kGone:
        KAVF_TRACE("Process already ended: ", pid);
        say("process " + id + " had already ended");
        break;
      case Ended::kFailed:
        KAVF_TRACE("Unable to kill Process: ", pid);
        complain("cannot end process " + id + ": " + std::strerror(errno));
        break;
    }
  }

  if (!record.tmpDir.empty()) {
    struct stat st;
    if (::lstat(record.tmpDir.c_str(), &st) != 0 && errno == ENOENT) {
      KAVF_TRACE("Directory already removed:", record.tmpDir);
      say("directory " + record.tmpDir + " was already gone");
    } else if (KAVFTemp::removeDir(record.tmpDir.c_str()) == 0) {
      KAVF_TRACE("Removed Directory:", record.tmpDir);
      say("removed directory " + record.tmpDir);
    } else {
      KAVF_TRACE("Cannot remove Directory:", record.tmpDir);
      complain("cannot remove directory " + record.tmpDir);
    }
  }

  for (const std::string& stray : removeStrayRecords(record.cleanupFile)) {
    KAVF_TRACE("Removed unfinished record ", stray);
    say("removed unfinished record " + stray);
  }

  if (!varsift::replaceFile(record.cleanupFile, "")) {
    KAVF_TRACE("CleanUpFile cannot be opened");
    complain("cannot empty " + record.cleanupFile);
  } else {
    say("emptied " + record.cleanupFile);
  }

  setProgressFile(record.progressFile.empty() ? nullptr : record.progressFile.c_str());
  writeProgress(msg::kProgressCleanupDone);
  KAVFTrace::destroy();
  return status;
}
