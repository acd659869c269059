// Arrays of fixed-length records that live in memory, in a file, or come from another source,
// and the cursor over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arena.h"
#include "comparator.h"
#include "record_file.h"

// Anything that hands out fixed-length records one by one: input scans, record files, sorts.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record, valid until the next call; nullptr at the end.
  virtual const char* next() = 0;
};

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

// An in-memory array that spills to a temporary file whenever it is full, so that it can hold
// any number of records.
class EStrArray : public StrArray {
 public:
  EStrArray(int64_t capacity, size_t recLen, std::string dir = "");
  ~EStrArray() override;

  // Appends; a full array is written to the spill file first.
  void add(const char* record) override;
  // Replaces a record in memory; an index at or beyond the capacity raises 8200.
  void add(const char* record, int64_t index) override;
  // Without spills: sorts in memory. Otherwise moves the rest to the spill file, releases the
  // memory, sorts the file with a Sorter of capacity * recLen bytes into a new temporary file,
  // deletes the spill file and reads on from the sorted one.
  void sort(const Comparator& cmp) override;
  // Moves everything to the spill file, if there is one, so the array reads from it.
  void finish();

  int64_t spilled() const { return spilled_; }
  int64_t total() const { return mode_ == kMemory ? spilled_ + count_ : count_; }

 private:
  void spill();

  std::string dir_;
  std::unique_ptr<TempFile> spillFile_;
  std::unique_ptr<RecordWriter> spillWriter_;
  int64_t spilled_ = 0;
  int64_t budgetRecords_;  // the capacity it was built with: the budget of its sort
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
