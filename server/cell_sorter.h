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

namespace varsift::server {

using SortKey = unsigned __int128;

struct SortRecord {
  SortKey key;
  double value;
};

class CellSorter {
 public:
  // buffer_records: how many records are kept in memory before a run is written (at least 16).
  explicit CellSorter(size_t buffer_records = size_t{1} << 20);
  // The buffer_records that fit in a buffer of `bytes`.
  static size_t RecordsIn(size_t bytes) { return bytes / sizeof(SortRecord); }
  ~CellSorter();
  CellSorter(const CellSorter&) = delete;
  CellSorter& operator=(const CellSorter&) = delete;

  // Adding fails only when a run cannot be written; *error then says why.
  bool Add(SortKey key, double value, std::string* error) {
    buffer_.push_back({key, value});
    return buffer_.size() < capacity_ || Spill(error);
  }
  // Ends the input; afterwards Next hands out records in key order, one per distinct key.
  bool Finish(std::string* error);
  // False at the end (or on a read error, which sets *error).
  bool Next(SortRecord* out, std::string* error);

  size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    std::FILE* file = nullptr;
    std::vector<SortRecord> block;
    size_t pos = 0;
    bool Fill(std::string* error);
  };
  bool Spill(std::string* error);
  void SortBuffer();
  bool NextRaw(SortRecord* out, std::string* error);

  size_t capacity_;
  std::vector<SortRecord> buffer_;
  size_t buffer_pos_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<size_t> heap_;  // indexes of runs with records left, min-heap by head key
  bool have_pending_ = false;
  SortRecord pending_{};
};

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_CELL_SORTER_H_
