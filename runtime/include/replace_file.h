// Replacing a whole file (a side file, a result, a report) so that a reader, or the next run
// after a kill, finds either the old content or the new one, never a part of it. Every program
// writes its replaced files through here.
//
// The new content goes to "<name>.<pid>.new" beside the target, is flushed to the disk and
// renamed over the target. Two kinds of target are written in place instead, as a rename cannot
// serve them:
//  - a name that exists but is no regular file (a device such as /dev/null, a pipe): renaming
//    would put a regular file where the device was;
//  - a regular file that may be written but whose directory may not: no file can be made beside
//    it. The file keeps its inode; a reader may see it part-written while the write runs.
#pragma once

#include <string>
#include <string_view>

namespace varsift {

// The permission bits of a file that did not exist before (an existing file keeps its own).
enum class NewFileMode {
  kOwnerOnly,  // 0600: side files and results of a run
  kShared,     // 0666 less the umask, as any file a user makes: reports, job files
};

// One replacement in two steps, so that a program writing several files can make all of them
// before any replaces its target (prepare each, then commit each).
class FileReplacement {
 public:
  explicit FileReplacement(std::string name, NewFileMode mode = NewFileMode::kOwnerOnly);
  // Removes the file written beside unless commit() renamed it.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Writes `content` beside the target and flushes it, or, for a target written in place,
  // opens the target (without changing it yet). False with errno set on failure.
  bool prepare(std::string_view content);
  // Renames the new file over the target, or writes the target in place. False with errno set
  // on failure; the target is then unchanged, except a file written in place that failed half
  // way.
  bool commit();

  // Whether prepare() could open a file (beside or in place): a later failure is one of writing.
  bool opened() const { return ivOpened; }
  // Whether the target is written in place.
  bool inPlace() const { return ivInPlace; }

 private:
  std::string ivName;
  NewFileMode ivMode;
  std::string ivTarget;  // the name with a symbolic link followed
  std::string ivFresh;   // the file beside, while it exists
  std::string ivContent;
  int ivFd = -1;  // the target opened in place
  bool ivOpened = false;
  bool ivInPlace = false;
  bool ivRegular = false;
};

// prepare() and commit() in one. `created`, when given, tells whether a file could be opened.
bool replaceFile(const std::string& name, std::string_view content, bool* created = nullptr,
                 NewFileMode mode = NewFileMode::kOwnerOnly);

// Reads the whole file into `content`; false with errno set when it cannot be read, or (EFBIG)
// when it holds more than `limit` bytes.
bool readSmallFile(const std::string& name, std::string& content, size_t limit = 1 << 16);

}  // namespace varsift
