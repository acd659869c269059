// Sorts (key, value) records by key and adds up the values of equal keys, in bounded memory:
// records beyond the buffer are written as sorted runs to anonymous files in $TMPDIR (else /tmp)
// and merged.
#ifndef VARSIFT_SERVER_CELL_SORTER_H_
#define VARSIFT_SERVER_CELL_SORTER_H_

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

namespace varsift::server {

using SortKey = unsigned __int128;

struct SortRecord {
  SortKey key;
  double value;
};

class CellSorter {
 public:
  // Runs are merged like the digits of a counter: when kMergeFanIn runs of one generation are on
  // file, they become one run of the next generation. A sort thus keeps fewer than kMergeFanIn
  // runs per generation open (generations grow with the logarithm of the input), writes each
  // record once per generation, and merges at most kMergeFanIn runs at a time.
  static constexpr size_t kMergeFanIn = 16;

  // buffer_records: how many records are kept in memory before a run is written (at least 16).
  explicit CellSorter(size_t buffer_records = size_t{1} << 20);
  // The buffer_records that fit in a buffer of `bytes`.
  static size_t RecordsIn(size_t bytes) { return bytes / sizeof(SortRecord); }
  ~CellSorter();
  CellSorter(const CellSorter&) = delete;
  CellSorter& operator=(const CellSorter&) = delete;

  // Adding fails only when a run cannot be written.
  Status Add(SortKey key, double value) {
    buffer_.push_back({key, value});
    return buffer_.size() < capacity_ ? Status::Ok() : Spill();
  }
  // Ends the input; afterwards Next hands out records in key order, one per distinct key.
  Status Finish();
  // False at the end, or on a read error, after which status() says what failed.
  bool Next(SortRecord* out);
  const Status& status() const { return status_; }

  // Runs on file now, and written in all (merged runs count again).
  size_t runs() const { return runs_.size(); }
  size_t runs_written() const { return runs_written_; }

 private:
  // A sorted run in an anonymous temporary file, read back a block at a time.
  struct Run {
    ~Run();
    std::FILE* file = nullptr;
    int generation = 0;
    std::vector<SortRecord> block;
    size_t pos = 0;
    // Writing: a new file, its records in key order, then EndWrite before it is read.
    Status Create();
    Status Write(const SortRecord* records, size_t count);
    Status EndWrite();
    Status Fill(size_t block_records);
    const SortRecord& head() const { return block[pos]; }
  };
  // Hands out the records of several runs in key order (equal keys not yet combined).
  class Merger {
   public:
    Merger(std::vector<Run*> runs, size_t block_records);
    Status Start();
    // False at the end or on a read error, which sets *status.
    bool Next(SortRecord* out, Status* status);

   private:
    bool Greater(size_t a, size_t b) const { return runs_[a]->head().key > runs_[b]->head().key; }
    std::vector<Run*> runs_;
    size_t block_records_;
    std::vector<size_t> heap_;  // runs with records left, min-heap by head key
  };

  // Writes the buffer as a run; Spill then merges full generations.
  Status WriteBuffer();
  Status Spill();
  // Merges the runs from position `first` on into one run that takes their place.
  Status MergeRuns(size_t first);
  bool NextRaw(SortRecord* out);

  size_t capacity_;
  size_t block_records_;  // read block of each run while merging
  std::vector<SortRecord> buffer_;
  size_t buffer_pos_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;  // generations never rise towards the back
  size_t runs_written_ = 0;
  std::unique_ptr<Merger> merger_;
  bool have_pending_ = false;
  SortRecord pending_{};
  Status status_;  // the first read error of Next
};

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_CELL_SORTER_H_
