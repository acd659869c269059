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

// A failure to make a file in a directory that the process may not write.
bool directoryRefused(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

FileReplacement::FileReplacement(std::string name, NewFileMode mode)
    : ivName(std::move(name)), ivMode(mode) {}

FileReplacement::~FileReplacement() {
  const int saved = errno;  // a caller may still read the reason of a failure
  if (ivFd >= 0) ::close(ivFd);
  if (!ivFresh.empty()) ::unlink(ivFresh.c_str());
  errno = saved;
}

bool FileReplacement::prepare(std::string_view content) {
  ivOpened = false;
  ivTarget = ivName;
  struct stat st;
  bool exists = ::lstat(ivName.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(ivName.c_str(), resolved) != nullptr) ivTarget = resolved;
    exists = ::stat(ivTarget.c_str(), &st) == 0;
  }
  ivRegular = !exists || S_ISREG(st.st_mode);

  int fd = -1;
  if (ivRegular) {
    std::string fresh = ivTarget + "." + std::to_string(::getpid()) + ".new";
    ::unlink(fresh.c_str());  // left by a killed process of the same id
    const mode_t newMode = ivMode == NewFileMode::kOwnerOnly ? 0600 : 0666;  // less the umask
    fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
    if (fd >= 0) {
      ivFresh = fresh;
      ivOpened = true;
      bool ok = (!exists || ::fchmod(fd, st.st_mode & 07777) == 0) &&
                io::writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
      if (!ok) {
        closeKeepingErrno(fd);
      } else {
        ok = ::close(fd) == 0;
      }
      if (!ok) {
        int saved = errno;
        ::unlink(ivFresh.c_str());
        ivFresh.clear();
        errno = saved;
      }
      return ok;
    }
    if (!exists || !directoryRefused(errno)) return false;
  }
  // In place: a device or pipe, or a file in a directory closed to this process. The file is
  // opened now, so that a refusal shows before any other file of the program is committed.
  int saved = errno;
  fd = ::open(ivTarget.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (ivRegular) errno = saved;  // the directory's refusal is the reason to tell
    return false;
  }
  ivFd = fd;
  ivOpened = true;
  ivInPlace = true;
  ivContent.assign(content.data(), content.size());
  return true;
}

bool FileReplacement::commit() {
  if (!ivInPlace) {
    if (ivFresh.empty()) {
      errno = EBADF;
      return false;
    }
    if (::rename(ivFresh.c_str(), ivTarget.c_str()) != 0) return false;
    ivFresh.clear();
    return true;
  }
  if (ivFd < 0) {
    errno = EBADF;
    return false;
  }
  int fd = ivFd;
  ivFd = -1;
  bool ok = (!ivRegular || ::ftruncate(fd, 0) == 0) &&
            io::writeAll(fd, ivContent.data(), ivContent.size()) &&
            (!ivRegular || ::fsync(fd) == 0);
  if (!ok) {
    closeKeepingErrno(fd);
    return false;
  }
  return ::close(fd) == 0;
}

bool replaceFile(const std::string& name, std::string_view content, bool* created,
                 NewFileMode mode) {
  FileReplacement file(name, mode);
  bool ok = file.prepare(content) && file.commit();
  if (created) *created = file.opened();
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
