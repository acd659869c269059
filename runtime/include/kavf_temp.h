// Temporary names, the temporary-file registry and directory operations.
#pragma once

#include <optional>
#include <string>

class KAVFTemp {
 public:
  // A name that did not exist: dir/prefix<random 0..32767> when dir exists, otherwise from the
  // system's temporary directory ($TMPDIR or /tmp). The file is created empty and exclusively,
  // so the name is reserved for the caller. Names must have 1 to 260 characters.
  static std::optional<std::string> uniqueName(const char* dir, const char* prefix);
  // A unique name registered as a temporary file of this run.
  static std::optional<std::string> makeTempFile(const char* dir, const char* prefix);
  // Closes the registered file's descriptors, deletes it and frees its slot; an unregistered
  // name is just deleted.
  static void removeTempFile(const char* name);
  // Removes every registered temporary file (closing open descriptors first) and drops the
  // registry.
  static void removeAll();
  // For a process about to end (on a signal, from another thread): removes every registered
  // file as removeAll does and keeps the registry locked, so that no thread registers another
  // one before the end. Safe against the other registry functions running in other threads.
  static void removeAllAndHold();
  // A new directory base/name<random>. The directory is created here, exclusively, so that no
  // other process can take the name between choosing and creating it: callers need not call
  // createDir for it. A base that does not exist is traced and the system's temporary
  // directory is used instead.
  static std::optional<std::string> uniqueDirName(const char* base, const char* name);
  // 0 or -2.
  static int createDir(const char* path);
  // Removes the directory and everything below it (links are removed, not followed). 0 or -2.
  static int removeDir(const char* path);

  // Registry queries used by the open-file registry and tests.
  static int slotOf(const char* name);  // -1 when not registered
  static int registeredCount();         // live registered names
  static int openCount();               // live open-file entries
  static void removeTempFileBySlot(int slot);

  static constexpr size_t kMaxPath = 260;
};

namespace varsift {
// The system's temporary directory: $TMPDIR when set, else /tmp.
std::string systemTempDir();
}  // namespace varsift
