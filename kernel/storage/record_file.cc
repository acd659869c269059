/*
 * Implements descriptor ownership for registered temporary files and the buffered record writer
 * and reader. FileHandle and TempFile check KAVFTemp::slotOf before closing or deleting, because
 * KAVFTemp::removeAll may already have closed and removed a registered file. RecordWriter gathers
 * small appends in its buffer and sends everything through writeOut in pieces of at most
 * kWriteChunk bytes, keeping a running byte count. RecordReader reads at explicit file offsets
 * through readAtOrRaise, refilling its buffer only when less than one record remains.
 */
#include "storage/record_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <utility>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "varsift_io.h"

FileHandle::FileHandle(FileHandle&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, false)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::exchange(other.temp_, false);
  }
  return *this;
}

bool FileHandle::open(const std::string& name, int mode) {
  close();
  fd_ = KAVFFile::open(name.c_str(), mode);
  if (fd_ < 0) return false;
  name_ = name;
  // Remembered at open so close() can tell a file later unregistered by removeAll from an ordinary
  // one.
  temp_ = KAVFTemp::slotOf(name.c_str()) >= 0;
  return true;
}

void FileHandle::close() {
  if (fd_ < 0) return;
  // A registered file that is no longer registered was removed, and its descriptor closed,
  // by KAVFTemp::removeAll.
  if (!temp_ || KAVFTemp::slotOf(name_.c_str()) >= 0) KAVFFile::close(fd_);
  fd_ = -1;
}

TempFile::TempFile(const std::string& dir, const std::string& prefix, const char* what) {
  // An empty dir is passed as nullptr; a null result and a failed open both end in the raise
  // below, the created file being removed first in the second case.
  auto name = KAVFTemp::makeTempFile(dir.empty() ? nullptr : dir.c_str(), prefix.c_str());
  if (name) {
    name_ = *name;
    if (!handle_.open(name_, KAVF_IN | KAVF_OUT | KAVF_BINARY)) {
      KAVFTemp::removeTempFile(name_.c_str());
      name_.clear();
    }
  }
  if (name_.empty()) {
    varsift::messageStream() << what << " cannot create a temporary file" << std::endl;
    KAVFException::raise(msg::kWriteFailed);
  }
}

std::string TempFile::keep() {
  handle_.close();
  // Emptying the name leaves remove(), and so the destructor, nothing to delete.
  return std::exchange(name_, std::string());
}

void TempFile::remove() {
  if (name_.empty()) return;
  handle_.close();
  // Only a file still registered is ours to delete: after KAVFTemp::removeAll the name may
  // belong to someone else.
  if (KAVFTemp::slotOf(name_.c_str()) >= 0) KAVFTemp::removeTempFile(name_.c_str());
  name_.clear();
}

RecordWriter::RecordWriter(int fd, size_t bufferBytes, std::string failLine)
    : fd_(fd),
      buffer_(std::clamp<size_t>(bufferBytes, 1, kWriteChunk)),
      failLine_(std::move(failLine)) {}

void RecordWriter::writeOut(const char* data, size_t n) {
  while (n > 0) {
    // written_ grows by each piece only after writeAll reports success.
    size_t part = std::min(n, kWriteChunk);
    if (!varsift::io::writeAll(fd_, data, part)) {
      varsift::messageStream() << failLine_ << std::endl;
      KAVFException::raise(msg::kWriteFailed);
    }
    written_ += static_cast<int64_t>(part);
    data += part;
    n -= part;
  }
}

void RecordWriter::flush() {
  size_t n = used_;
  // used_ is reset before writing, so after a failed write the buffered bytes are not written
  // again by a later flush.
  used_ = 0;
  writeOut(buffer_.data(), n);
}

void RecordWriter::appendSlow(const char* data, size_t n) {
  flush();
  // Data at least a buffer long goes straight out; smaller data starts the emptied buffer. Buffer
  // 16 with 10 used and 8 appended: the 10 are written, then the buffer holds the 8.
  if (n >= buffer_.size()) {
    writeOut(data, n);
  } else {
    std::memcpy(buffer_.data(), data, n);
    used_ = n;
  }
}

void RecordWriter::appendBlock(const char* data, size_t n) {
  // Flushing first keeps the bytes in file order.
  flush();
  writeOut(data, n);
}

RecordReader::RecordReader(int fd, size_t recLen, size_t bufferBytes, std::string failParam,
                           std::string failName)
    : fd_(fd),
      recLen_(recLen),
      buffer_(std::max(bufferBytes / std::max(recLen, size_t{1}), size_t{1}) * recLen),
      failParam_(std::move(failParam)),
      failName_(std::move(failName)) {
  // Records of no bytes cannot be counted in a file.
  if (recLen == 0) KAVFException::raise(msg::kInternal, failParam_ + "records of no length");
}

void RecordReader::rewind() {
  pos_ = end_ = 0;
  fileOffset_ = 0;
  eof_ = false;
}

void RecordReader::seek(int64_t index) {
  pos_ = end_ = 0;
  // Dropping the buffered bytes makes the next read start at byte index times recLen_.
  fileOffset_ = index * static_cast<int64_t>(recLen_);
  eof_ = false;
}

const char* RecordReader::nextSlow() {
  // Keep the part of a record left in the buffer and read on behind it.
  size_t rest = end_ - pos_;
  if (eof_) return nullptr;
  std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
  pos_ = 0;
  end_ = rest;
  // Reads again after short reads until the buffer is full or the file ends.
  while (end_ < recLen_ || end_ < buffer_.size()) {
    size_t r = readAtOrRaise(fd_, buffer_.data() + end_, buffer_.size() - end_, fileOffset_,
                             failParam_, failName_);
    if (r == 0) {
      eof_ = true;
      break;
    }
    end_ += r;
    fileOffset_ += static_cast<int64_t>(r);
  }
  // Fewer bytes than a record at the end stay between pos_ and end_ for partial(), and eof_ makes
  // later calls return nullptr at once.
  if (end_ < recLen_) return nullptr;
  pos_ = recLen_;
  return buffer_.data();
}

size_t readAtOrRaise(int fd, char* data, size_t n, int64_t offset, const std::string& failParam,
                     const std::string& failName) {
  ptrdiff_t r = varsift::io::readAt(fd, data, n, offset);
  if (r < 0) {
    varsift::messageStream() << failParam << failName << std::endl;
    // Without a name only failParam is given as the parameter.
    if (failName.empty()) KAVFException::raise(msg::kInternal, failParam);
    KAVFException::raise(msg::kInternal, failParam, failName);
  }
  return static_cast<size_t>(r);
}
