#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "varsift_io.h"

namespace varsift {
namespace {

// Closes the descriptor; keeps the errno of an earlier failure.
void closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

bool writeInPlace(const std::string& name, std::string_view content, bool* created) {
  int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  if (created) *created = true;
  bool ok = io::writeAll(fd, content.data(), content.size());
  if (!ok) {
    closeKeepingErrno(fd);
    return false;
  }
  return ::close(fd) == 0;
}

}  // namespace

bool replaceFile(const std::string& name, std::string_view content, bool* created) {
  if (created) *created = false;
  std::string target = name;
  struct stat st;
  bool exists = ::lstat(name.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) != nullptr) target = resolved;
    exists = ::stat(target.c_str(), &st) == 0;
  }
  if (exists && !S_ISREG(st.st_mode)) return writeInPlace(target, content, created);
  mode_t mode = exists ? (st.st_mode & 07777) : 0600;

  std::string fresh = target + "." + std::to_string(::getpid()) + ".new";
  ::unlink(fresh.c_str());  // left by a killed process of the same id
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (created) *created = true;
  bool ok = (!exists || ::fchmod(fd, mode) == 0) &&
            io::writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  if (!ok) {
    closeKeepingErrno(fd);
  } else {
    ok = ::close(fd) == 0 && ::rename(fresh.c_str(), target.c_str()) == 0;
  }
  if (!ok) {
    int saved = errno;
    ::unlink(fresh.c_str());
    errno = saved;
  }
  return ok;
}

bool readSmallFile(const std::string& name, std::string& content, size_t limit) {
  content.clear();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  while (content.size() <= limit) {
    ptrdiff_t n = io::readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      closeKeepingErrno(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (content.size() > limit) {
    content.clear();
    errno = EFBIG;
    return false;
  }
  return true;
}

}  // namespace varsift
