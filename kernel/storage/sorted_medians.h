// Exact medians of groups: a stream of (key, value) records ordered by key and, within a key,
// by value yields the median of each key's values, however many values a group holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/comparator.h"
#include "storage/record_source.h"

// Orders records of `keyWords` 32-bit key words followed by one 32-bit float: by key (word by
// word, as signed integers), then by value.
class KeyValueComparator : public TypedComparator<KeyValueComparator> {
 public:
  explicit KeyValueComparator(int keyWords) : k_(keyWords) {}
  int compareRecords(const char* a, const char* b) const;

 private:
  int k_;
};

// Reads a sorted stream of key-value records (see KeyValueComparator) group by group. The
// values of one group are kept in memory up to `memBytes`; the rest of a larger group goes to
// a temporary file in `dir`, from which the middle values are read back.
class GroupMedians {
 public:
  GroupMedians(RecordSource& sorted, int keyWords, size_t memBytes, std::string dir);
  ~GroupMedians();
  GroupMedians(const GroupMedians&) = delete;
  GroupMedians& operator=(const GroupMedians&) = delete;

  // The median of the values of the group with `key` (the middle value, or the mean of the two
  // middle values of an even count) and the group's count. Keys are asked in ascending order;
  // records of keys passed over are skipped. False when no record has the key.
  bool median(const char* key, float* value, int64_t* count);

 private:
  class Spill;

  RecordSource& src_;
  int k_;
  size_t cap_;  // values held in memory
  std::string dir_;
  const char* cur_ = nullptr;
  bool started_ = false;
  std::unique_ptr<float[]> mem_;
  std::unique_ptr<Spill> spill_;
};
