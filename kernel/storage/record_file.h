// Binary record files: registered temporary files, a buffered writer and a buffered reader.
//
// Every write goes through varsift::io::writeAll in blocks of at most 1 MB. All temporary
// files are created exclusively and registered through KAVFTemp, so KAVFTemp::removeAll
// removes whatever a failed run leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Largest single write.
inline constexpr size_t kWriteChunk = 1 << 20;

// A descriptor opened with KAVFFile::open, closed on destruction. For a registered temporary
// file KAVFTemp::removeAll closes the descriptor together with the file; close() then leaves
// the (possibly reused) descriptor number alone.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens name with KAVFOpenMode bits; false on failure (errno set).
  bool open(const std::string& name, int mode);
  void close();
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool temp_ = false;  // registered temporary file when opened
};

// A new registered temporary file (dir/prefix<n>, or in the system's temporary directory when
// dir is empty or missing), created exclusively and open for reading and writing. Destroying
// it closes and deletes the file, unless keep() was called. Creation failure writes "<what>
// cannot create a temporary file" to the kernel output stream and raises KAVFException 8214.
class TempFile {
 public:
  TempFile(const std::string& dir, const std::string& prefix, const char* what);
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return handle_.fd(); }
  // Closes the descriptor and hands the file over to the caller, who removes it with
  // KAVFTemp::removeTempFile. Returns the name.
  std::string keep();
  // Closes and deletes the file now.
  void remove();

 private:
  std::string name_;
  FileHandle handle_;
};

// An I/O buffer whose bytes are not cleared when it is made (readers and writers fill it before
// they use it).
class RawBuffer {
 public:
  explicit RawBuffer(size_t n) : p_(std::make_unique_for_overwrite<char[]>(n)), n_(n) {}
  char* data() const { return p_.get(); }
  size_t size() const { return n_; }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_;
};

// Buffered appends of fixed-length records to a descriptor it does not own. A failed write
// writes `failLine` as a line to the kernel output stream and raises KAVFException 8214.
class RecordWriter {
 public:
  RecordWriter(int fd, size_t bufferBytes, std::string failLine);
  ~RecordWriter() = default;

  void append(const char* data, size_t n) {
    if (n > buffer_.size() - used_) {
      appendSlow(data, n);
      return;
    }
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
  }
  // Writes a large block without copying it through the buffer.
  void appendBlock(const char* data, size_t n);
  void flush();
  int64_t bytesWritten() const { return written_ + static_cast<int64_t>(used_); }

 private:
  void appendSlow(const char* data, size_t n);
  void writeOut(const char* data, size_t n);

  int fd_;
  RawBuffer buffer_;
  size_t used_ = 0;
  int64_t written_ = 0;
  std::string failLine_;
};

// Reads up to n bytes at `offset` through the read seam (varsift::io::readAt); returns the count, 0
// at the end of the file. A read error writes `failParam` and `failName` as a line and raises
// KAVFException 8200 with them as parameters (failName only when it is not empty).
size_t readAtOrRaise(int fd, char* data, size_t n, int64_t offset, const std::string& failParam,
                     const std::string& failName);

// Buffered sequential reads of fixed-length records from a descriptor it does not own,
// starting at byte 0. next() returns the next whole record (valid until the next call) or
// nullptr at the end; a trailing part of a record is left in partial(). A read error writes
// `failParam` and `failName` as a line and raises KAVFException 8200 with them as parameters
// (failName only when it is not empty).
class RecordReader {
 public:
  RecordReader(int fd, size_t recLen, size_t bufferBytes, std::string failParam,
               std::string failName = "");

  const char* next() {
    if (end_ - pos_ >= recLen_) {
      const char* r = buffer_.data() + pos_;
      pos_ += recLen_;
      return r;
    }
    return nextSlow();
  }
  void rewind();
  // Continues reading at record `index`.
  void seek(int64_t index);
  // Bytes of an incomplete record at the end of the file (valid once next() returned nullptr).
  size_t partial() const { return end_ - pos_; }
  size_t recLen() const { return recLen_; }

 private:
  const char* nextSlow();

  int fd_;
  size_t recLen_;
  RawBuffer buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t fileOffset_ = 0;
  bool eof_ = false;
  std::string failParam_;
  std::string failName_;
};
