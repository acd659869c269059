// The seams for file writes, reads and opens. Every file the programs write goes through
// writeAll, KAVFFile::open through openFile and the record readers through readSome/readAt, so a
// test can make them fail (a full disk, a read error, a refused open) at a chosen point.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <vector>

namespace varsift::io {

// Writes all n bytes to fd, retrying short writes and EINTR. Returns false with errno set when
// the write fails.
bool writeAll(int fd, const void* data, size_t n);

// Reads up to n bytes, retrying EINTR; returns the count, 0 at end of file, -1 on error.
ptrdiff_t readSome(int fd, void* data, size_t n);
// As readSome, at `offset` (pread).
ptrdiff_t readAt(int fd, void* data, size_t n, int64_t offset);
// Opens a file as open(2) does, retrying EINTR; -1 with errno set on failure.
int openFile(const char* path, int flags, unsigned mode);

// Fault injection for tests. While a FaultScope lives the seams above fail as its plan says (a
// full disk, a read error, a refused open); -1: that kind does not fail. Its end puts back the
// plan that was armed before it (none, or an outer scope's), also when a test fails or throws
// half way.
struct FaultPlan {
  int64_t writeBytes = -1;  // writeAll writes this many more bytes (what fits), then fails
  int writeErr = ENOSPC;
  bool writeKills = false;  // instead of failing, the process kills itself (SIGKILL): for a
                            // test that forks a child and looks at what it left on disk
  int64_t readBytes = -1;   // readSome and readAt read this many more bytes, then fail
  int readErr = EIO;
  int64_t opens = -1;  // openFile opens this many more files, then fails
  int openErr = EACCES;
};

class FaultScope {
 public:
  explicit FaultScope(const FaultPlan& plan);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  FaultPlan outer_;  // armed when this scope began, with the budgets left then
};

// A buffered stream buffer over a file descriptor it does not own. Writes go through writeAll.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd = -1, size_t bufferSize = 1 << 16);
  ~FdStreamBuf() override;
  void setFd(int fd);
  int fd() const { return fd_; }
  // Flushes pending output; returns false when the write failed.
  bool flush();

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;
  int_type underflow() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
  std::vector<char> out_;
  std::vector<char> in_;
};

}  // namespace varsift::io
