/*
 * Implements a fixed-length record array whose mode selects where records live: a memory block
 * (owned or borrowed), a file written through a buffered RecordWriter on an append descriptor, or
 * an external RecordSource. A file array must have its appends flushed and closed before reading,
 * which newIter() and the cursor's first read do; a later add reopens the append descriptor.
 * fill() moves source records into a memory array, holding back one record across calls, and
 * ArrayIter walks any mode, opening its own reader on a file lazily.
 */
#include "storage/str_array.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "message_ids.h"
#include "message_stream.h"
#include "varsift_io.h"

namespace {
// Buffer of appends to a record file and of sequential reads from one.
constexpr size_t kFileBuffer = 256 * 1024;
}  // namespace

// A negative capacity becomes 0, so full() is true at once and add() raises.
StrArray::StrArray(int64_t capacity, size_t recLen)
    : mode_(kMemory),
      capacity_(std::max<int64_t>(capacity, 0)),
      recLen_(recLen),
      memory_(static_cast<size_t>(capacity_) * recLen) {
  data_ = memory_.data();
}

StrArray::StrArray(char* memory, int64_t capacity, size_t recLen)
    : mode_(kMemory), capacity_(std::max<int64_t>(capacity, 0)), recLen_(recLen), data_(memory) {}

StrArray::StrArray(const std::string& fileName, int64_t count, size_t recLen)
    : mode_(kFile), count_(count), recLen_(recLen), fileName_(fileName) {
  openAppend();
}

void StrArray::openAppend() {
  if (!appendFd_.open(fileName_, KAVF_OUT | KAVF_APP | KAVF_BINARY)) {
    varsift::messageStream() << "StrArray::add Write Failed: " << fileName_ << std::endl;
    KAVFException::raise(msg::kWriteFailed);
  }
  writer_ = std::make_unique<RecordWriter>(appendFd_.fd(), kFileBuffer,
                                           "StrArray::add Write Failed: " + fileName_);
}

StrArray::StrArray(RecordSource* source, int64_t count, size_t recLen,
                   const Comparator* groupPredicate)
    : mode_(kSource),
      count_(count),
      recLen_(recLen),
      source_(source),
      groupPredicate_(groupPredicate),
      pending_(recLen) {}

// Temporary files registered with KAVFTemp are removed through it; any other named file is
// unlinked directly.
StrArray::~StrArray() {
  if (mode_ == kFile) {
    writer_.reset();
    bool registered = KAVFTemp::slotOf(fileName_.c_str()) >= 0;
    appendFd_.close();
    if (registered) {
      KAVFTemp::removeTempFile(fileName_.c_str());
    } else if (!fileName_.empty()) {
      ::unlink(fileName_.c_str());
    }
  }
}

void StrArray::add(const char* record) {
  switch (mode_) {
    case kMemory:
      if (count_ >= capacity_) {
        KAVFException::raise(msg::kInternal, "StrArray::add Array is full");
      }
      std::memcpy(at(count_++), record, recLen_);
      break;
    case kFile:
      // The writer is gone after finishAppends() or becomeFile(); reopening in append mode keeps
      // the earlier records.
      if (!writer_) openAppend();
      writer_->append(record, recLen_);
      ++count_;
      break;
    default:
      break;
  }
}

void StrArray::add(const char* record, int64_t index) {
  if (mode_ != kMemory) {
    add(record);
    return;
  }
  if (index < 0 || index >= capacity_) {
    KAVFException::raise(msg::kInternal, "StrArray::add Index beyond the capacity");
  }
  std::memcpy(at(index), record, recLen_);
  // Sparse stores are allowed: with count_ 2, storing at 5 makes count_ 6 and leaves slots 2 to 4
  // as they were.
  if (index >= count_) count_ = index + 1;
}

void StrArray::sort(const Comparator& cmp) {
  if (mode_ != kMemory) {
    varsift::messageStream() << "StrArray:sortAsking to sort data in memory" << std::endl;
    KAVFException::raise(msg::kInternal, "StrArray::sort Asking to sort data in memory");
  }
  cmp.sortRecords(data_, count_, recLen_);
}

void StrArray::write(int fd) const {
  const char* p = data_;
  size_t left = static_cast<size_t>(count_) * recLen_;
  while (left > 0) {
    size_t part = std::min(left, kWriteChunk);
    if (!varsift::io::writeAll(fd, p, part)) {
      varsift::messageStream() << "StrArray :: write Write Error " << std::endl;
      KAVFException::raise(msg::kWriteFailed);
    }
    p += part;
    left -= part;
  }
}

int StrArray::fill(StrArray& target) {
  if (mode_ != kSource) return 2;
  if (hasPending_) {
    // A full target is not read into, so no source record is consumed.
    if (target.full()) return 0;
    std::memcpy(target.at(target.count_++), pending_.data(), recLen_);
    hasPending_ = false;
  }
  const size_t len = recLen_;
  // Each record is read straight into its place; one that does not belong there (a new group,
  // or no room left) waits in pending_.
  for (;;) {
    const bool full = target.count_ >= target.capacity_;
    char* rec = full ? pending_.data() : target.at(target.count_);
    if (!source_->nextInto(rec, len)) return 2;
    // The boundary test runs before the full test, so a group break on a full target returns 1; a
    // record read straight into the target slot is not counted and is copied aside, so that slot
    // is overwritten later.
    if (groupPredicate_ && target.count_ > 0 &&
        groupPredicate_->compare(target.at(target.count_ - 1), rec) != 0) {
      if (!full) std::memcpy(pending_.data(), rec, len);
      hasPending_ = true;
      return 1;
    }
    // Example: capacity 3, no predicate, five records: the first call stores three, reads the
    // fourth into pending_ and returns 0; once the target is cleared, the next call stores the
    // fourth and fifth and returns 2.
    if (full) {
      hasPending_ = true;
      return 0;
    }
    ++target.count_;
  }
}

std::unique_ptr<ArrayIter> StrArray::newIter() {
  if (mode_ == kFile) finishAppends();
  return std::make_unique<ArrayIter>(*this);
}

void StrArray::finishAppends() {
  if (writer_) writer_->flush();
  writer_.reset();
  appendFd_.close();
}

void StrArray::becomeFile(const std::string& fileName, int64_t count) {
  releaseMemory();
  mode_ = kFile;
  fileName_ = fileName;
  count_ = count;
}

void StrArray::releaseMemory() {
  memory_.reset();
  data_ = nullptr;
  capacity_ = 0;
}

ArrayIter::ArrayIter(StrArray& array) : array_(array) {}

ArrayIter::~ArrayIter() = default;

void ArrayIter::seekError() {
  varsift::messageStream() << "ArrayIter:: fileseek error " << array_.fileName_ << std::endl;
  KAVFException::raise(msg::kInternal, "ArrayIter:: fileseek error ", array_.fileName_);
}

const char* ArrayIter::next() {
  switch (array_.mode_) {
    case StrArray::kMemory:
      // At the end index_ stays at count_, so further calls keep returning nullptr.
      if (index_ + 1 >= array_.count_) {
        index_ = array_.count_;
        return nullptr;
      }
      return array_.at(++index_);
    case StrArray::kFile: {
      if (!reader_) {
        array_.finishAppends();
        if (!readFd_.open(array_.fileName_, KAVF_IN | KAVF_BINARY)) seekError();
        reader_ = std::make_unique<RecordReader>(readFd_.fd(), array_.recLen_, kFileBuffer,
                                                 "ArrayIter:: fileseek error ", array_.fileName_);
      }
      const char* rec = reader_->next();
      if (rec) ++index_;
      return rec;
    }
    default:
      return array_.source_ ? array_.source_->next() : nullptr;
  }
}

const char* ArrayIter::next(int64_t index) {
  if (index < 0) return next();
  switch (array_.mode_) {
    case StrArray::kMemory:
      if (index >= array_.count_) return nullptr;
      index_ = index;
      return array_.at(index);
    case StrArray::kFile:
      // The first next() only opens the reader; the record it reads is discarded by the seek.
      if (!reader_) next();
      if (!reader_) return nullptr;
      reader_->seek(index);
      // index_ is set one short so the next() below counts the record it reads as index.
      index_ = index - 1;
      return next();
    default:
      return next();
  }
}

void ArrayIter::rewind() {
  index_ = -1;
  // A kSource array is not rewound; its next() keeps drawing from the source.
  if (reader_) reader_->rewind();
}
