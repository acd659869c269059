// Writing a file so that it either appears whole or not at all: the text goes to a temporary
// file beside the target, is flushed to the disk and renamed over the target.
#ifndef VARSIFT_REPORT_ATOMIC_FILE_H_
#define VARSIFT_REPORT_ATOMIC_FILE_H_

#include <string>
#include <string_view>

namespace varsift::report {

// A temporary file beside `target` holding `text`, flushed; removed again by the destructor
// unless commit() renamed it over the target. Construction throws ReportError when the file
// cannot be made or written (the temporary removed).
class PendingFile {
 public:
  PendingFile(const std::string& target, std::string_view text);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Renames the temporary file to the target; ReportError on failure.
  void commit();
  const std::string& temporaryPath() const { return ivTemporary; }

 private:
  std::string ivTarget;
  std::string ivTemporary;
  bool ivCommitted = false;
};

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_ATOMIC_FILE_H_
