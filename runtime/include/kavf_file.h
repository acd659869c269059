// Opening files through the open-file registry, and the fd-based file streams built on it.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "varsift_io.h"

// Open-mode bits, as the stream classes use them.
enum KAVFOpenMode : int {
  KAVF_IN = 1,
  KAVF_OUT = 2,
  KAVF_ATE = 4,
  KAVF_APP = 8,
  KAVF_TRUNC = 16,
  KAVF_NOCREATE = 32,
  KAVF_NOREPLACE = 64,
  KAVF_BINARY = 128,
};

class KAVFFile {
 public:
  // Translates the mode to open(2) flags; returns -1 for a combination that is a programming
  // error (errno EINVAL).
  static int translateMode(int mode);
  // Opens the file (owner read/write when created) and registers the descriptor when the name is
  // a registered temporary file. Returns the descriptor or -1.
  static int open(const char* name, int mode);
  // Drops the descriptor's registry entry and closes it. Returns close(2)'s result.
  static int close(int fd);
};

// Common part of the file streams: owns the descriptor and its buffer.
class KAVFFileStreamBase {
 public:
  bool is_open() const { return buf_.fd() >= 0; }
  int fd() const { return buf_.fd(); }
  const std::string& name() const { return name_; }

 protected:
  KAVFFileStreamBase() = default;
  ~KAVFFileStreamBase();
  bool openFd(const char* name, int mode);
  // Flushes and closes; false when the flush or close failed.
  bool closeFd();
  varsift::io::FdStreamBuf buf_;
  std::string name_;
};

class KAVFOFStream : public KAVFFileStreamBase, public std::ostream {
 public:
  KAVFOFStream();
  explicit KAVFOFStream(const char* name, int mode = KAVF_OUT | KAVF_TRUNC);
  ~KAVFOFStream() override;
  bool open(const char* name, int mode = KAVF_OUT | KAVF_TRUNC);
  void close();
};

class KAVFIFStream : public KAVFFileStreamBase, public std::istream {
 public:
  KAVFIFStream();
  explicit KAVFIFStream(const char* name, int mode = KAVF_IN);
  ~KAVFIFStream() override;
  bool open(const char* name, int mode = KAVF_IN);
  void close();
};

class KAVFFStream : public KAVFFileStreamBase, public std::iostream {
 public:
  KAVFFStream();
  KAVFFStream(const char* name, int mode);
  ~KAVFFStream() override;
  bool open(const char* name, int mode);
  void close();
};
