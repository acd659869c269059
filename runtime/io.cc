#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "varsift_io.h"
#include "write_kill.h"

namespace varsift::io {
namespace {
std::atomic<int64_t> g_faultBudget{-1};  // -1: no fault armed
std::atomic<int> g_faultErrno{ENOSPC};
std::atomic<bool> g_faultKills{false};
}  // namespace

void WriteFault::failAfter(int64_t bytes, int err) {
  g_faultErrno = err;
  g_faultKills = false;
  g_faultBudget = bytes;
}

void killAfterWrites(int64_t bytes) {
  g_faultKills = true;
  g_faultBudget = bytes;
}

void WriteFault::clear() {
  g_faultBudget = -1;
  g_faultKills = false;
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  int64_t budget = g_faultBudget.load(std::memory_order_relaxed);
  if (budget >= 0) {
    if (static_cast<int64_t>(n) > budget) {
      // Write what fits, as a real full disk would, then fail.
      size_t part = static_cast<size_t>(budget);
      g_faultBudget = 0;
      while (part > 0) {
        ssize_t w = ::write(fd, p, part);
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        p += w;
        part -= static_cast<size_t>(w);
      }
      if (g_faultKills) ::raise(SIGKILL);
      errno = g_faultErrno.load();
      return false;
    }
    g_faultBudget = budget - static_cast<int64_t>(n);
  }
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ptrdiff_t readSome(int fd, void* data, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

FdStreamBuf::FdStreamBuf(int fd, size_t bufferSize) : fd_(fd), out_(bufferSize), in_(bufferSize) {
  setp(out_.data(), out_.data() + out_.size());
  setg(in_.data(), in_.data(), in_.data());
}

FdStreamBuf::~FdStreamBuf() {
  flush();
}

void FdStreamBuf::setFd(int fd) {
  flush();
  fd_ = fd;
  setg(in_.data(), in_.data(), in_.data());
}

bool FdStreamBuf::flush() {
  size_t n = static_cast<size_t>(pptr() - pbase());
  setp(out_.data(), out_.data() + out_.size());
  if (n == 0) return true;
  if (fd_ < 0) return false;
  return writeAll(fd_, out_.data(), n);
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize room = epptr() - pptr();
  if (n <= room) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  if (!flush()) return 0;
  if (static_cast<size_t>(n) >= out_.size()) {
    return writeAll(fd_, s, static_cast<size_t>(n)) ? n : 0;
  }
  std::memcpy(pptr(), s, static_cast<size_t>(n));
  pbump(static_cast<int>(n));
  return n;
}

int FdStreamBuf::sync() {
  return flush() ? 0 : -1;
}

FdStreamBuf::int_type FdStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (fd_ < 0) return traits_type::eof();
  ptrdiff_t r = readSome(fd_, in_.data(), in_.size());
  if (r <= 0) return traits_type::eof();
  setg(in_.data(), in_.data(), in_.data() + r);
  return traits_type::to_int_type(*gptr());
}

}  // namespace varsift::io
