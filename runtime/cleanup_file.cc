#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

#include "kavf_cleanup.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_stream.h"
#include "replace_file.h"

namespace {
std::optional<std::string> copyOf(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// The registration is changed by the main thread and cleaned up by an interrupt handler's
// thread; each operation holds this lock (recursive: operations call each other).
std::recursive_mutex& registrationLock() {
  static std::recursive_mutex m;
  return m;
}
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

KAVFInterfaceCleanUp& KAVFInterfaceCleanUp::instance() {
  static KAVFInterfaceCleanUp registration;
  return registration;
}

void KAVFInterfaceCleanUp::reset() {
  Lock lock(registrationLock());
  *this = KAVFInterfaceCleanUp();
}

void KAVFInterfaceCleanUp::setCleanUpFile(const char* name) {
  Lock lock(registrationLock());
  cleanupFile_ = copyOf(name);
}

bool KAVFInterfaceCleanUp::setProcessId(pid_t id) {
  Lock lock(registrationLock());
  pid_ = id;
  return write();
}

bool KAVFInterfaceCleanUp::clearProcessId() {
  return setProcessId(0);
}

bool KAVFInterfaceCleanUp::setTmpDir(const char* path) {
  Lock lock(registrationLock());
  tmpDir_ = copyOf(path);
  return write();
}

bool KAVFInterfaceCleanUp::clearTmpDir() {
  return setTmpDir(nullptr);
}

bool KAVFInterfaceCleanUp::registerLogFile(const char* name) {
  Lock lock(registrationLock());
  logFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::registerProgressFile(const char* name) {
  Lock lock(registrationLock());
  progressFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::write() {
  Lock lock(registrationLock());
  if (!cleanupFile_) {
    KAVF_TRACE("Cannot write Cleanup-Information, because function setCleanUpFile was not called");
    return false;
  }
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
  Lock lock(registrationLock());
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
  std::string record;
  if (!varsift::readSmallFile(cleanupFile, record) && errno != ENOENT) {
    varsift::messageStream() << "CleanUpFile " << cleanupFile << " cannot be opened" << std::endl;
    return false;
  }
  if (!record.empty() && record.back() != '\n') record += '\n';
  record += std::to_string(id) + '\n';
  if (!varsift::replaceFile(cleanupFile, record)) {
    varsift::messageStream() << "CleanUpFile " << cleanupFile << " cannot be written" << std::endl;
    return false;
  }
  return true;
}
