/*
 * Writes a file so that it either replaces its target whole or not at all. The constructor writes
 * the text into a uniquely named file beside the target and flushes it. commit() renames that file
 * over the target. The destructor removes the temporary file unless commit() succeeded.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "report_error.h"

namespace varsift::report {
namespace {

// The error text names the step, the path and the errno description, e.g. "cannot write out.html:
// " followed by strerror's text.
std::string failure(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " " + path + ": " + std::strerror(error);
}

}  // namespace

PendingFile::PendingFile(const std::string& target, std::string_view text) : ivTarget(target) {
  std::vector<char> name(target.begin(), target.end());
  const char suffix[] = ".tmp-XXXXXX";
  // sizeof suffix counts the terminating NUL, so the name handed to mkstemp is NUL-terminated;
  // mkstemp rewrites the six X's in place.
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw ReportError(failure("write", target, errno));
  ivTemporary = name.data();
  // The report is as readable as any file the user makes (mkstemp gives 0600).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  int error = 0;
  // write may store fewer bytes than asked, so the loop continues from `done`; an interrupted call
  // (EINTR) is retried.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before close, so the data is on disk before commit() can expose it under the
  // target's name.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close failure is recorded only when nothing failed earlier, so the first error is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(ivTemporary.c_str());
    throw ReportError(failure("write", target, error));
  }
}

PendingFile::~PendingFile() {
  if (!ivCommitted && !ivTemporary.empty()) ::unlink(ivTemporary.c_str());
}

void PendingFile::commit() {
  // rename swaps the target in one step. On failure ivCommitted stays false, so the destructor
  // still removes the temporary file.
  if (::rename(ivTemporary.c_str(), ivTarget.c_str()) != 0) {
    throw ReportError(failure("write", ivTarget, errno));
  }
  ivCommitted = true;
}

}  // namespace varsift::report
