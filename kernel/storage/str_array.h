// Arrays of fixed-length records that live in memory, in a file, or come from another source,
// and the cursor over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/arena.h"
#include "storage/comparator.h"
#include "storage/record_file.h"
#include "storage/record_source.h"

class ArrayIter;

// A record array in one of three modes:
//   kMemory  records in a memory block of `capacity` records (from the arena when one exists);
//   kFile    records in a file, opened for appending and deleted with the array;
//   kSource  records supplied by a RecordSource, optionally cut into groups by a predicate
//            (a comparator that reports a non-zero result between the last record of a group
//            and the first of the next).
class StrArray {
 public:
  enum Mode : int { kMemory = 0, kFile = 1, kSource = 2 };

  StrArray(int64_t capacity, size_t recLen);
  // Memory owned by someone else (at least capacity * recLen bytes).
  StrArray(char* memory, int64_t capacity, size_t recLen);
  // A file holding `count` records, new or existing, opened (created) for appending at once;
  // appends go to its end. The file is deleted with the array.
  StrArray(const std::string& fileName, int64_t count, size_t recLen);
  StrArray(RecordSource* source, int64_t count, size_t recLen,
           const Comparator* groupPredicate = nullptr);
  virtual ~StrArray();
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;

  // kMemory: appends; kFile: appends to the file (a failed write raises 8214); kSource: nothing.
  virtual void add(const char* record);
  // kMemory: stores the record at `index` (below the capacity), counting it when it extends
  // the array; other modes as add(record).
  virtual void add(const char* record, int64_t index);
  // Sorts a kMemory array in place; other modes raise 8200.
  virtual void sort(const Comparator& cmp);
  // Writes all records of a kMemory array to the descriptor in blocks of at most 1 MB; a failed
  // write raises 8214.
  void write(int fd) const;
  // kSource: moves records into the kMemory target until it is full (0), the group predicate
  // sees a group boundary (1) or the source is exhausted (2). The record that did not fit or
  // that begins the next group is held back for the next call.
  int fill(StrArray& target);

  // A cursor over the records. A kFile array is flushed first.
  std::unique_ptr<ArrayIter> newIter();

  int mode() const { return mode_; }
  int64_t count() const { return count_; }
  int64_t capacity() const { return capacity_; }
  size_t recLen() const { return recLen_; }
  bool full() const { return count_ >= capacity_; }
  const std::string& fileName() const { return fileName_; }
  // Record i of a kMemory array.
  char* at(int64_t i) const { return data_ + static_cast<size_t>(i) * recLen_; }
  char* data() const { return data_; }
  // Forgets the records of a kMemory array.
  void clear() { count_ = 0; }

 protected:
  friend class ArrayIter;
  // Opens the file of a kFile array for appending (creating it); failure raises 8214.
  void openAppend();
  // Makes the file readable: flushes pending appends and closes the append descriptor.
  void finishAppends();
  // Turns this array into a kFile array over `fileName` with `count` records.
  void becomeFile(const std::string& fileName, int64_t count);
  void releaseMemory();

  int mode_;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
  size_t recLen_;
  char* data_ = nullptr;
  ArrayMemory memory_;
  // kFile
  std::string fileName_;
  FileHandle appendFd_;
  std::unique_ptr<RecordWriter> writer_;
  // kSource
  RecordSource* source_ = nullptr;
  const Comparator* groupPredicate_ = nullptr;
  std::vector<char> pending_;
  bool hasPending_ = false;
};

// A cursor over a StrArray: index -1 before the first record.
class ArrayIter : public RecordSource {
 public:
  explicit ArrayIter(StrArray& array);
  ~ArrayIter() override;

  const char* next() override;
  // The record at `index` (kFile reads it from there), or nullptr beyond the end. Sequential
  // reading goes on after it.
  const char* next(int64_t index);
  void rewind();
  int64_t index() const { return index_; }

 private:
  [[noreturn]] void seekError();

  StrArray& array_;
  int64_t index_ = -1;
  FileHandle readFd_;
  std::unique_ptr<RecordReader> reader_;
};
