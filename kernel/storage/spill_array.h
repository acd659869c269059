// The record array that spills to a temporary file, sorted through the external sorter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/record_file.h"
#include "storage/str_array.h"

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
