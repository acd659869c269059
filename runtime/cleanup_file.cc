/*
 * Keeps one process-wide cleanup record, reached through instance(), that holds a log file, a
 * progress file, a temporary directory and a process id. Each setter stores its value and then
 * rewrites the whole record through write(), which replaces the cleanup file in one step while
 * signals are held back. setCleanUpFile must be called first, because until then every write fails
 * and returns false. cleanup() removes the temporary directory and clears it and the id from the
 * record. appendProcessId works on any named cleanup file without using the instance at all.
 */
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "interrupt.h"
#include "kavf_cleanup.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_stream.h"
#include "replace_file.h"

namespace {
// A null pointer becomes nullopt, which write() turns into an empty line.
std::optional<std::string> copyOf(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}
}  // namespace

KAVFInterfaceCleanUp& KAVFInterfaceCleanUp::instance() {
  static KAVFInterfaceCleanUp registration;
  return registration;
}

// Assigning a fresh object also forgets the cleanup file name, so writes fail again until
// setCleanUpFile is called.
void KAVFInterfaceCleanUp::reset() {
  *this = KAVFInterfaceCleanUp();
}

void KAVFInterfaceCleanUp::setCleanUpFile(const char* name) {
  cleanupFile_ = copyOf(name);
}

bool KAVFInterfaceCleanUp::setProcessId(pid_t id) {
  pid_ = id;
  return write();
}

bool KAVFInterfaceCleanUp::clearProcessId() {
  return setProcessId(0);
}

bool KAVFInterfaceCleanUp::setTmpDir(const char* path) {
  tmpDir_ = copyOf(path);
  return write();
}

bool KAVFInterfaceCleanUp::clearTmpDir() {
  return setTmpDir(nullptr);
}

bool KAVFInterfaceCleanUp::registerLogFile(const char* name) {
  logFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::registerProgressFile(const char* name) {
  progressFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::write() {
  // A signal waits until the record is replaced: no half-written "<file>.<pid>.new" stays.
  varsift::InterruptDeferral hold;
  if (!cleanupFile_) {
    KAVF_TRACE("Cannot write Cleanup-Information, because function setCleanUpFile was not called");
    return false;
  }
  // Three lines are always written, and an unset field is left empty: log "a.log", no progress
  // file, tmp "/t" and pid 42 give "a.log\n\n/t\n42\n". A pid of 0 leaves out the fourth line.
  std::string record = logFile_.value_or("") + '\n' + progressFile_.value_or("") + '\n' +
                       tmpDir_.value_or("") + '\n';
  if (pid_ != 0) record += std::to_string(pid_) + '\n';
  if (!varsift::replaceFile(*cleanupFile_, record)) {
    KAVF_TRACE("Cannot write cleanUpFile ", *cleanupFile_, ": ", std::strerror(errno));
    return false;
  }
  return true;
}

bool KAVFInterfaceCleanUp::cleanup() {
  // With no temporary directory only the id is cleared. On success the directory is cleared before
  // the id, and both writes must succeed. On failure the id is still cleared, but the directory
  // stays in the record.
  if (!tmpDir_) return clearProcessId();
  if (KAVFTemp::removeDir(tmpDir_->c_str()) == 0) {
    bool ok = clearTmpDir();
    return clearProcessId() && ok;
  }
  KAVF_TRACE("Cannot remove Tmpdir ", *tmpDir_);
  clearProcessId();
  return false;
}

bool KAVFInterfaceCleanUp::appendProcessId(const char* cleanupFile, pid_t id) {
  if (!cleanupFile || !*cleanupFile) {
    varsift::messageStream() << "Invalid name of CleanUpFile" << std::endl;
    return false;
  }
  varsift::InterruptDeferral hold;  // as in write()
  std::string record;
  // A missing file (ENOENT) starts an empty record; any other read failure stops before anything
  // is written.
  if (!varsift::readSmallFile(cleanupFile, record) && errno != ENOENT) {
    varsift::messageStream() << "CleanUpFile " << cleanupFile << " cannot be opened" << std::endl;
    return false;
  }
  // A last line without a newline gets one, so the id lands on a line of its own.
  if (!record.empty() && record.back() != '\n') record += '\n';
  record += std::to_string(id) + '\n';
  if (!varsift::replaceFile(cleanupFile, record)) {
    varsift::messageStream() << "CleanUpFile " << cleanupFile << " cannot be written" << std::endl;
    return false;
  }
  return true;
}
