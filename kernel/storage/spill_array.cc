/*
 * Lets a fixed-capacity memory array take any number of appends: each full block goes to a
 * temporary file created on first need, then the block is reused. finish() and sort() turn a
 * spilled array into a file array, and sort() then sorts that file externally.
 */
#include "storage/spill_array.h"

#include <algorithm>
#include <cstring>

#include "kavf_exception.h"
#include "kavf_temp.h"
#include "storage/sorter.h"

// Capacity is raised to at least 1 so that a spill always frees room for the next record.
EStrArray::EStrArray(int64_t capacity, size_t recLen, std::string dir)
    : StrArray(std::max<int64_t>(capacity, 1), recLen),
      dir_(std::move(dir)),
      budgetRecords_(capacity_) {}

EStrArray::~EStrArray() {
  spillWriter_.reset();
  spillFile_.reset();
}

void EStrArray::spill() {
  if (!spillFile_) {
    spillFile_ = std::make_unique<TempFile>(dir_, "", "EStrArray::add");
    spillWriter_ = std::make_unique<RecordWriter>(
        spillFile_->fd(), kWriteChunk, "StrArray::add Write Failed: " + spillFile_->name());
  }
  spillWriter_->appendBlock(data_, static_cast<size_t>(count_) * recLen_);
  // Example: with capacity 4, ten adds spill at the 5th and 9th add, leaving spilled_ 8, count_ 2
  // and total() 10.
  spilled_ += count_;
  count_ = 0;
}

void EStrArray::add(const char* record) {
  if (mode_ != kMemory) {
    StrArray::add(record);
    return;
  }
  if (count_ >= capacity_) spill();
  std::memcpy(at(count_++), record, recLen_);
}

void EStrArray::add(const char* record, int64_t index) {
  if (mode_ != kMemory || index >= capacity_) {
    KAVFException::raise(8200, "EStrArray::add Replacing from files does not work");
  }
  StrArray::add(record, index);
}

void EStrArray::finish() {
  if (mode_ != kMemory || !spillFile_) return;
  spill();
  spillWriter_->flush();
  spillWriter_.reset();
  int64_t total = spilled_;
  std::string name = spillFile_->keep();
  spillFile_.reset();
  // Releases the block; count_ becomes every record, the spilled blocks plus the last partial one.
  becomeFile(name, total);
}

void EStrArray::sort(const Comparator& cmp) {
  if (mode_ == kMemory && !spillFile_) {
    StrArray::sort(cmp);
    return;
  }
  finish();
  if (mode_ != kFile) return;
  std::string sorted;
  {
    Sorter sorter(budgetRecords_ * static_cast<int64_t>(recLen_), recLen_, cmp, dir_);
    auto it = newIter();
    sorted = sorter.sortToFile(*it, "");
    count_ = sorter.stats().recordsOut;
  }
  // Delete the unsorted file and read on from the sorted one.
  KAVFTemp::removeTempFile(fileName_.c_str());
  fileName_ = sorted;
}
