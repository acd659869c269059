// External merge sort of fixed-length records under a memory budget.
//
// The source is cut into runs of budget / recLen records; each run is sorted in memory and
// written to a temporary run file (a source that fits into the first run is never written).
// The runs are then merged with one buffer per run; run and merge buffers together stay
// within the budget. A round holds at most kMaxSortRuns runs: before one more run would pass
// that, the runs so far are merged into one run file (an extra merge pass), so that any source
// sorts under any budget and thread count; equal records keep their order and are combined in
// the same order as in one pass. With a comparator that combinesEqual(), records with equal keys
// are folded into one, within runs and across them. With more than one thread, a full run buffer is
// cut into one part per thread, the parts are sorted at the same time and each becomes a run of its
// own (in the same memory, so the budget holds for all threads together); the output is the same
// for any thread count when the comparator orders records totally (no two different records compare
// equal). With a group predicate the source is sorted group by group (for a source already ordered
// on a prefix of the key); the groups follow each other in source order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/arena.h"
#include "storage/comparator.h"
#include "storage/record_file.h"
#include "storage/str_array.h"

struct SortStats {
  int64_t recordsIn = 0;    // records taken from the source
  int64_t recordsOut = 0;   // records handed out or written (fewer when combining)
  int64_t runFiles = 0;     // run files written, all rounds
  int64_t runBytes = 0;     // bytes written to run files
  int64_t rounds = 0;       // groups sorted
  int32_t maxRuns = 0;      // most runs merged in one round
  int64_t mergePasses = 0;  // extra passes that merged a round's runs into one run file
  int64_t peakBuffer = 0;   // bytes of the largest run or merge buffer set
};

// The sort consumed record by record.
class SortIterator : public RecordSource {
 public:
  // `dir`: directory of the run files ("" = the system's temporary directory).
  // `useArena`: take the working memory from the process arena (creating it with the budget
  // as its size when none exists).
  SortIterator(RecordSource& source, int64_t budget, size_t recLen, const Comparator& cmp,
               std::string dir = "", const Comparator* groupPredicate = nullptr,
               bool useArena = false);
  ~SortIterator() override;
  SortIterator(const SortIterator&) = delete;
  SortIterator& operator=(const SortIterator&) = delete;

  // Sorts with up to `n` threads (1 = in this thread only). Before the first record is read.
  void setThreads(int n) { threads_ = std::max(n, 1); }

  // The next record in sorted order (valid until the next call), or nullptr at the end.
  const char* next() override;

  // Writes all remaining records to `out`.
  void drainTo(RecordWriter& out);

  const SortStats& stats() const { return stats_; }
  size_t recLen() const { return recLen_; }

  static constexpr int kMaxSortRuns = 1000;
  // Runs shorter than this are sorted in one thread.
  static constexpr int64_t kMinParallelRecords = 1 << 12;

 private:
  struct Run;

  // Creates the runs of the next group; false when the source is exhausted.
  bool startRound();
  void endRound();
  // Sorts the filled run buffer; returns the parts it was sorted in (count records from
  // offset records), one per thread.
  const std::vector<std::pair<int64_t, int64_t>>& sortRun(char* data, int64_t count);
  void writeRun(const char* data, int64_t count);
  // Merges all runs of the round (run files) into one new run file.
  void mergeRunsIntoOne();
  void startMerge();
  void advance(int run);
  const char* pick();

  RecordSource& source_;
  int64_t budget_;
  size_t recLen_;
  const Comparator& cmp_;
  std::string dir_;
  bool combine_;
  bool useArena_;
  int threads_ = 1;

  StrArray input_;        // the source, with the group predicate
  char* work_ = nullptr;  // budget bytes: the run being built, later the merge buffers
  size_t workBytes_ = 0;
  std::unique_ptr<MemoryBlock> ownWork_;
  Arena* arena_ = nullptr;  // the arena arenaPiece_ came from
  char* arenaPiece_ = nullptr;
  std::unique_ptr<MemoryBlock> tinyMerge_;  // merge buffers when the budget is below k records

  std::vector<std::pair<int64_t, int64_t>> parts_;  // of the run last sorted
  std::vector<std::unique_ptr<Run>> runs_;
  // A round held in the working memory in one sorted part, handed out from there.
  const char* inPlace_ = nullptr;
  int64_t inPlaceCount_ = 0;
  int64_t inPlacePos_ = 0;
  std::unique_ptr<MergeQueue> queue_;
  int advancePending_ = -1;  // run whose current record was handed out
  bool roundOpen_ = false;
  bool moreGroups_ = true;  // the source may have more records
  std::vector<char> acc_;   // the record being combined
  SortStats stats_;
};

// Sorts a whole source into a new temporary file.
class Sorter {
 public:
  Sorter(int64_t budget, size_t recLen, const Comparator& cmp, std::string dir = "",
         bool useArena = false);
  void setThreads(int n) { threads_ = std::max(n, 1); }

  // Sorts everything the source delivers into a new registered temporary file
  // dir/prefix<n> and returns its name; the caller removes it (KAVFTemp::removeTempFile).
  std::string sortToFile(RecordSource& source, const std::string& prefix,
                         const Comparator* groupPredicate = nullptr);
  // Sorts everything into an open descriptor.
  void sortTo(RecordSource& source, RecordWriter& out, const Comparator* groupPredicate = nullptr);

  // Sorter::sort(source, budget, comparator, recLen, dir, prefix): sortToFile in one call.
  static std::string sort(RecordSource& source, int64_t budget, const Comparator& cmp,
                          size_t recLen, const std::string& dir, const std::string& prefix,
                          const Comparator* groupPredicate = nullptr);

  const SortStats& stats() const { return stats_; }

 private:
  int64_t budget_;
  size_t recLen_;
  const Comparator& cmp_;
  std::string dir_;
  bool useArena_;
  int threads_ = 1;
  SortStats stats_;
};
