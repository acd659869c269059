// What an outside cleanup must undo if the run is interrupted, kept in the cleanup file:
// log file, progress file, temporary directory, then the driver's process id when set. Every
// change replaces the whole file atomically (replace_file.h), so that a kill at any point leaves
// the old record or the new one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class KAVFInterfaceCleanUp {
 public:
  static KAVFInterfaceCleanUp& instance();

  void setCleanUpFile(const char* name);
  bool setProcessId(pid_t id);
  bool clearProcessId();
  bool setTmpDir(const char* path);
  bool clearTmpDir();
  bool registerLogFile(const char* name);
  bool registerProgressFile(const char* name);
  // Rewrites the cleanup file from the registration.
  bool write();
  // Removes the temporary directory and forgets it, then clears the process id.
  bool cleanup();

  pid_t processId() const { return pid_; }
  const std::optional<std::string>& tmpDir() const { return tmpDir_; }

  // Adds one line with the id to the end of the cleanup file (the kernel registers itself this
  // way). Writes its complaint to the message stream and returns false on failure.
  static bool appendProcessId(const char* cleanupFile, pid_t id);

  // Forgets everything (tests).
  void reset();

 private:
  pid_t pid_ = 0;
  std::optional<std::string> tmpDir_, cleanupFile_, logFile_, progressFile_;
};
