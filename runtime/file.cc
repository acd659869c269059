/*
 * Turns the KAVF_* mode bits into open flags, opens files with owner-only permissions, and
 * registers each descriptor by name until close unregisters it. The stream classes wrap one buffer
 * that holds such a descriptor. openFd closes any earlier file first, and closeFd flushes,
 * detaches and closes it. A failed flush or close sets badbit on the output and read-write
 * streams. A default-constructed stream starts bad until it is opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "kavf_file.h"
#include "registry.h"

// Returns -1 with EINVAL for unknown bits, for neither in nor out, for ATE without out, and for
// NOCREATE together with creation. KAVF_OUT alone gives O_WRONLY|O_CREAT|O_TRUNC; adding KAVF_APP
// drops the truncate.
int KAVFFile::translateMode(int mode) {
  constexpr int kKnown = KAVF_IN | KAVF_OUT | KAVF_ATE | KAVF_APP | KAVF_TRUNC | KAVF_NOCREATE |
                         KAVF_NOREPLACE | KAVF_BINARY;
  auto bad = [] {
    errno = EINVAL;
    return -1;
  };
  if (mode & ~kKnown) return bad();
  const bool in = mode & KAVF_IN, out = mode & KAVF_OUT;
  int flags;
  if (in && out) {
    flags = O_RDWR;
  } else if (in) {
    flags = O_RDONLY;
  } else if (out) {
    flags = O_WRONLY;
  } else {
    return bad();
  }
  if ((mode & KAVF_ATE) && !out) return bad();
  // ATE maps to O_APPEND just as APP does, so every write goes to the end.
  if (mode & (KAVF_APP | KAVF_ATE)) flags |= O_APPEND;
  if (mode & KAVF_NOREPLACE) flags |= O_CREAT | O_EXCL;
  // Write-only without APP or ATE truncates the file; read-write keeps its contents unless TRUNC
  // is given.
  if ((mode & KAVF_TRUNC) || (out && !in && !(mode & (KAVF_ATE | KAVF_APP)))) flags |= O_TRUNC;
  bool create = out && !(mode & KAVF_NOCREATE);
  if (create) flags |= O_CREAT;
  // NOREPLACE sets O_CREAT, so asking for it together with NOCREATE is refused here.
  if ((mode & KAVF_NOCREATE) && (flags & O_CREAT)) return bad();
  // A write-only mode that may not create, such as OUT|NOCREATE, is refused here.
  if (out && !in && !(flags & O_CREAT)) return bad();
  return flags | O_CLOEXEC;
}

int KAVFFile::open(const char* name, int mode) {
  if (!name || !*name) {
    errno = ENOENT;
    return -1;
  }
  int flags = translateMode(mode);
  // Debug builds stop on a bad mode. Other builds return -1 with the EINVAL that translateMode
  // set.
  assert(flags != -1 && "invalid open mode");
  if (flags == -1) return -1;
  int fd = varsift::io::openFile(name, flags, 0600);
  if (fd < 0) return -1;
  varsift::detail::registerOpenFile(fd, name);
  return fd;
}

int KAVFFile::close(int fd) {
  if (fd < 0) return -1;
  varsift::detail::unregisterOpenFile(fd);
  return ::close(fd);
}

KAVFFileStreamBase::~KAVFFileStreamBase() {
  closeFd();
}

bool KAVFFileStreamBase::openFd(const char* name, int mode) {
  closeFd();
  int fd = KAVFFile::open(name, mode);
  if (fd < 0) return false;
  name_ = name;
  buf_.setFd(fd);
  return true;
}

bool KAVFFileStreamBase::closeFd() {
  int fd = buf_.fd();
  if (fd < 0) return true;
  // The buffer is flushed before the descriptor is detached, and detaching first makes a second
  // closeFd a no-op. The result is false if either the flush or the close fails.
  bool ok = buf_.flush();
  buf_.setFd(-1);
  if (KAVFFile::close(fd) != 0) ok = false;
  return ok;
}

KAVFOFStream::KAVFOFStream() : std::ostream(&buf_) {
  setstate(std::ios::badbit);
}
KAVFOFStream::KAVFOFStream(const char* name, int mode) : std::ostream(&buf_) {
  open(name, mode);
}
KAVFOFStream::~KAVFOFStream() {
  closeFd();
}
bool KAVFOFStream::open(const char* name, int mode) {
  clear();
  // KAVF_OUT is always added here, KAVFIFStream adds KAVF_IN, and KAVFFStream uses the mode as
  // given.
  if (!openFd(name, mode | KAVF_OUT)) setstate(std::ios::failbit | std::ios::badbit);
  return is_open();
}
void KAVFOFStream::close() {
  if (!closeFd()) setstate(std::ios::badbit);
}

KAVFIFStream::KAVFIFStream() : std::istream(&buf_) {
  setstate(std::ios::badbit);
}
KAVFIFStream::KAVFIFStream(const char* name, int mode) : std::istream(&buf_) {
  open(name, mode);
}
KAVFIFStream::~KAVFIFStream() {
  closeFd();
}
bool KAVFIFStream::open(const char* name, int mode) {
  clear();
  if (!openFd(name, mode | KAVF_IN)) setstate(std::ios::failbit | std::ios::badbit);
  return is_open();
}
// A failed close on an input stream leaves its state unchanged.
void KAVFIFStream::close() {
  closeFd();
}

KAVFFStream::KAVFFStream() : std::iostream(&buf_) {
  setstate(std::ios::badbit);
}
KAVFFStream::KAVFFStream(const char* name, int mode) : std::iostream(&buf_) {
  open(name, mode);
}
KAVFFStream::~KAVFFStream() {
  closeFd();
}
bool KAVFFStream::open(const char* name, int mode) {
  clear();
  if (!openFd(name, mode)) setstate(std::ios::failbit | std::ios::badbit);
  return is_open();
}
void KAVFFStream::close() {
  if (!closeFd()) setstate(std::ios::badbit);
}
