// The one seam for file writes. Every file the programs write goes through writeAll, so a
// test can make writes fail (a full disk) at a chosen byte count.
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

// Fault injection for tests: after `bytes` more bytes have been written through writeAll, every
// further write fails with `err`. clear() ends the fault.
class WriteFault {
 public:
  static void failAfter(int64_t bytes, int err = ENOSPC);
  static void clear();
};

// Reads up to n bytes, retrying EINTR; returns the count, 0 at end of file, -1 on error.
ptrdiff_t readSome(int fd, void* data, size_t n);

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
