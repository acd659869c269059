#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "varsift_io.h"

namespace varsift::io {
namespace {
// The armed faults: what each seam may still do before it fails (-1: it does not fail).
std::atomic<int64_t> g_writeBudget{-1};  // bytes writeAll may still write
std::atomic<int> g_writeErrno{ENOSPC};
std::atomic<bool> g_writeKills{false};
std::atomic<int64_t> g_readBudget{-1};  // bytes the reads may still read
std::atomic<int> g_readErrno{EIO};
std::atomic<int64_t> g_openBudget{-1};  // files openFile may still open
std::atomic<int> g_openErrno{EACCES};

FaultPlan armedPlan() {
  return {.writeBytes = g_writeBudget.load(),
          .writeErr = g_writeErrno.load(),
          .writeKills = g_writeKills.load(),
          .readBytes = g_readBudget.load(),
          .readErr = g_readErrno.load(),
          .opens = g_openBudget.load(),
          .openErr = g_openErrno.load()};
}

void arm(const FaultPlan& plan) {
  g_writeErrno = plan.writeErr;
  g_writeKills = plan.writeKills;
  g_writeBudget = plan.writeBytes;
  g_readErrno = plan.readErr;
  g_readBudget = plan.readBytes;
  g_openErrno = plan.openErr;
  g_openBudget = plan.opens;
}

// The bytes of a read of n that may go ahead (n when no read fault is armed); 0 when the
// budget is spent, with errno set to the fault's.
size_t readAllowance(size_t n) {
  const int64_t budget = g_readBudget.load();
  if (budget < 0) return n;
  if (budget == 0) errno = g_readErrno.load();
  return std::min<size_t>(n, static_cast<size_t>(budget));
}

// Takes what was read off the budget. Threads that read at the same time may together read
// past it, but it ends at 0 (spent), never below (which would disarm the fault).
void spendRead(ptrdiff_t r) {
  if (r <= 0) return;
  for (int64_t budget = g_readBudget.load(); budget > 0;) {
    if (g_readBudget.compare_exchange_weak(budget, std::max<int64_t>(budget - r, 0))) return;
  }
}
}  // namespace

FaultScope::FaultScope(const FaultPlan& plan) : outer_(armedPlan()) {
  arm(plan);
}

FaultScope::~FaultScope() {
  arm(outer_);
}

int openFile(const char* path, int flags, unsigned mode) {
  // One open at a time takes its turn out of the budget, as the writes take their bytes.
  for (int64_t budget = g_openBudget.load(); budget >= 0;) {
    if (budget == 0) {
      errno = g_openErrno.load();
      return -1;
    }
    if (g_openBudget.compare_exchange_weak(budget, budget - 1)) break;
  }
  for (;;) {
    int fd = ::open(path, flags, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EINTR) continue;
    return fd;
  }
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  // Threads that write at the same time take their bytes out of the budget one by one, so that
  // together they write no more than it and the write that meets its end fails.
  int64_t budget = g_writeBudget.load();
  while (budget >= 0) {
    const int64_t left = static_cast<int64_t>(n) > budget ? 0 : budget - static_cast<int64_t>(n);
    if (!g_writeBudget.compare_exchange_weak(budget, left)) continue;
    if (static_cast<int64_t>(n) > budget) {
      // Write what fits, as a real full disk would, then fail.
      size_t part = static_cast<size_t>(budget);
      while (part > 0) {
        ssize_t w = ::write(fd, p, part);
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        p += w;
        part -= static_cast<size_t>(w);
      }
      if (g_writeKills) ::raise(SIGKILL);
      errno = g_writeErrno.load();
      return false;
    }
    break;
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
  const size_t allowed = readAllowance(n);
  if (allowed == 0 && n > 0) return -1;
  for (;;) {
    ssize_t r = ::read(fd, data, allowed);
    if (r < 0 && errno == EINTR) continue;
    spendRead(r);
    return r;
  }
}

ptrdiff_t readAt(int fd, void* data, size_t n, int64_t offset) {
  const size_t allowed = readAllowance(n);
  if (allowed == 0 && n > 0) return -1;
  for (;;) {
    ssize_t r = ::pread(fd, data, allowed, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    spendRead(r);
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
