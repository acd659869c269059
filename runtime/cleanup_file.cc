#include <ostream>

#include "kavf_cleanup.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "message_stream.h"

namespace {
std::optional<std::string> copyOf(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}
}  // namespace

KAVFInterfaceCleanUp& KAVFInterfaceCleanUp::instance() {
  static KAVFInterfaceCleanUp registration;
  return registration;
}

void KAVFInterfaceCleanUp::reset() { *this = KAVFInterfaceCleanUp(); }

void KAVFInterfaceCleanUp::setCleanUpFile(const char* name) { cleanupFile_ = copyOf(name); }

bool KAVFInterfaceCleanUp::setProcessId(pid_t id) {
  pid_ = id;
  return write();
}

bool KAVFInterfaceCleanUp::clearProcessId() { return setProcessId(0); }

bool KAVFInterfaceCleanUp::setTmpDir(const char* path) {
  tmpDir_ = copyOf(path);
  return write();
}

bool KAVFInterfaceCleanUp::clearTmpDir() { return setTmpDir(nullptr); }

bool KAVFInterfaceCleanUp::registerLogFile(const char* name) {
  logFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::registerProgressFile(const char* name) {
  progressFile_ = copyOf(name);
  return write();
}

bool KAVFInterfaceCleanUp::write() {
  if (!cleanupFile_) {
    KAVF_TRACE("Cannot write Cleanup-Information, because function setCleanUpFile was not called");
    return false;
  }
  KAVFOFStream out(cleanupFile_->c_str(), KAVF_OUT | KAVF_TRUNC);
  if (!out.is_open()) {
    KAVF_TRACE("Cannot open cleanUpFile ", *cleanupFile_);
    return false;
  }
  out << logFile_.value_or("") << '\n'
      << progressFile_.value_or("") << '\n'
      << tmpDir_.value_or("") << '\n';
  if (pid_ != 0) out << pid_ << '\n';
  out.close();
  return static_cast<bool>(out);
}

bool KAVFInterfaceCleanUp::cleanup() {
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
  KAVFOFStream out(cleanupFile, KAVF_OUT | KAVF_APP);
  if (!out.is_open()) {
    varsift::messageStream() << "CleanUpFile " << cleanupFile << " cannot be opened" << std::endl;
    return false;
  }
  out << id << '\n';
  out.close();
  return static_cast<bool>(out);
}
