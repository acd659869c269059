/*
 * Implements an external merge sort of fixed-length records. startRound fills the working buffer
 * from input_ (stopping at group ends when there is a group predicate) and sorts it in one or more
 * parts. It then either keeps the parts in memory or writes each part as a run file. startMerge
 * gives each run a buffer and builds a merge queue, after which pick and advance hand out records
 * in order, folding equal keys when the comparator combines. next and drainTo loop over rounds;
 * endRound deletes the round's run files. Sorter drives one SortIterator per call to sort a whole
 * source into a writer or a file.
 */
#include "storage/sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <thread>

#include "kavf_exception.h"
#include "message_ids.h"
#include "message_stream.h"
#include "varsift_io.h"

// A sorted run: either a run file read through a window of bufCap records, or a slice of the
// working memory whose count, loaded and bufCap are all equal.
struct SortIterator::Run {
  std::unique_ptr<TempFile> file;  // none: the run lies in the working memory
  int64_t count = 0;               // records in the run
  int64_t loaded = 0;              // records of the file read into the buffer so far
  char* buf = nullptr;
  int64_t bufCap = 0;    // records the buffer holds
  int64_t bufCount = 0;  // records in the buffer
  int64_t pos = 0;       // current record in the buffer
};

SortIterator::SortIterator(RecordSource& source, int64_t budget, size_t recLen,
                           const Comparator& cmp, std::string dir, const Comparator* groupPredicate,
                           bool useArena)
    : source_(source),
      budget_(budget),
      recLen_(recLen),
      cmp_(cmp),
      dir_(std::move(dir)),
      combine_(cmp.combinesEqual()),
      useArena_(useArena),
      input_(&source, 0, recLen, groupPredicate),
      acc_(recLen) {
  // Later divisions by recLen_ need a nonzero record length.
  if (recLen == 0) KAVFException::raise(msg::kInternal, "Sorter::Sorter record length is 0");
}

SortIterator::~SortIterator() {
  runs_.clear();
  // arena_ is the arena the piece came from, which need not be the current arena by the time the
  // iterator is destroyed.
  if (arenaPiece_) arena_->release(arenaPiece_);
}

bool SortIterator::startRound() {
  if (!moreGroups_) return false;
  // For example, a budget of 800 and recLen 8 give 100 records per run; a budget of 4 with recLen
  // 12 still gives 1.
  const int64_t runRecords = std::max<int64_t>(budget_ / static_cast<int64_t>(recLen_), 1);
  // The working memory is taken once, in the first round, and reused by every later round.
  if (!work_) {
    workBytes_ = static_cast<size_t>(runRecords) * recLen_;
    if (useArena_) {
      arena_ = &Arena::create(static_cast<size_t>(std::max<int64_t>(budget_, 0)));
      arenaPiece_ = arena_->allocate(workBytes_);
      work_ = arenaPiece_;
    }
    // Falls back to an own block when the arena is not used or its allocate returned null.
    if (!work_) {
      ownWork_ = std::make_unique<MemoryBlock>(workBytes_);
      work_ = ownWork_->data();
    }
  }
  for (;;) {
    StrArray run(work_, runRecords, recLen_);
    // A nonzero result means the group ended within this fill, and 1 means more groups may follow;
    // 0 means the buffer filled up with more of the group to come.
    int result = input_.fill(run);
    stats_.recordsIn += run.count();
    // An empty fill ends the source; any run files already written are still merged below.
    if (run.count() == 0) {
      moreGroups_ = false;
      break;
    }
    const auto& parts = sortRun(run.data(), run.count());
    if (result != 0 && runs_.empty() && parts.size() == 1 && !combine_) {
      // The whole group fits into the buffer in one part: handed out where it lies, without a
      // merge (the many small groups of a stream sorted group by group cost no allocation).
      inPlace_ = run.data();
      inPlaceCount_ = run.count();
      inPlacePos_ = 0;
      moreGroups_ = result == 1;
      ++stats_.rounds;
      stats_.maxRuns = std::max<int32_t>(stats_.maxRuns, 1);
      roundOpen_ = true;
      return true;
    }
    // In-memory runs need no reads: with loaded == count, advance only steps pos through the
    // buffer.
    if (result != 0 && runs_.empty()) {
      // The whole group fits into the buffer: its parts stay in memory and are never written.
      for (const auto& [from, count] : parts) {
        auto r = std::make_unique<Run>();
        r->count = r->bufCount = r->loaded = r->bufCap = count;
        r->buf = work_ + static_cast<size_t>(from) * recLen_;
        runs_.push_back(std::move(r));
      }
      moreGroups_ = result == 1;
      break;
    }
    // Otherwise each sorted part becomes a run file, and the buffer is free for the next fill.
    for (const auto& [from, count] : parts) {
      writeRun(run.data() + static_cast<size_t>(from) * recLen_, count);
    }
    // No room for the parts of one more run: the runs so far are merged into one first.
    if (result == 0 && static_cast<int>(runs_.size()) + threads_ >= kMaxSortRuns)
      mergeRunsIntoOne();
    stats_.peakBuffer = std::max<int64_t>(stats_.peakBuffer, run.count() * recLen_);
    if (result != 0) {
      moreGroups_ = result == 1;
      break;
    }
  }
  // This happens only when the round's first fill was empty.
  if (runs_.empty()) return false;
  ++stats_.rounds;
  stats_.maxRuns = std::max<int32_t>(stats_.maxRuns, static_cast<int32_t>(runs_.size()));
  startMerge();
  roundOpen_ = true;
  return true;
}

const std::vector<std::pair<int64_t, int64_t>>& SortIterator::sortRun(char* data, int64_t count) {
  // Part i spans count*i/parts to count*(i+1)/parts. For example, 10000 records on 3 threads give
  // (0,3333), (3333,3333) and (6666,3334).
  const int parts = count < kMinParallelRecords ? 1 : threads_;
  // The result refers to the member parts_, so it stays valid only until the next sortRun.
  std::vector<std::pair<int64_t, int64_t>>& cut = parts_;
  cut.clear();
  for (int i = 0; i < parts; ++i) {
    int64_t from = count * i / parts;
    cut.emplace_back(from, count * (i + 1) / parts - from);
  }
  auto sortPart = [&](int i) {
    cmp_.sortRecords(data + static_cast<size_t>(cut[i].first) * recLen_, cut[i].second, recLen_);
  };
  std::vector<std::thread> helpers;
  // Part 0 is sorted on the calling thread and the others on helpers. The parts are disjoint
  // ranges of data, and all helpers are joined before returning.
  for (int i = 1; i < parts; ++i) helpers.emplace_back(sortPart, i);
  sortPart(0);
  for (std::thread& t : helpers) t.join();
  return cut;
}

void SortIterator::writeRun(const char* data, int64_t count) {
  auto r = std::make_unique<Run>();
  r->file = std::make_unique<TempFile>(dir_, "", "Sorter::createRuns");
  RecordWriter out(r->file->fd(), combine_ ? kWriteChunk : 1, "StrArray :: write Write Error ");
  // Folds neighbouring equal records of the sorted run in acc_. For example, (7,1), (7,2) and
  // (7,4) under a summing combine become one record (7,7), so r->count counts the records written,
  // not the records received.
  if (combine_) {
    char* acc = acc_.data();
    std::memcpy(acc, data, recLen_);
    for (int64_t i = 1; i < count; ++i) {
      const char* rec = data + static_cast<size_t>(i) * recLen_;
      if (cmp_.compare(acc, rec) == 0) {
        cmp_.combine(acc, rec);
      } else {
        out.append(acc, recLen_);
        ++r->count;
        std::memcpy(acc, rec, recLen_);
      }
    }
    out.append(acc, recLen_);
    ++r->count;
    out.flush();
  } else {
    out.appendBlock(data, static_cast<size_t>(count) * recLen_);
    r->count = count;
  }
  stats_.runBytes += r->count * static_cast<int64_t>(recLen_);
  ++stats_.runFiles;
  runs_.push_back(std::move(r));
}

void SortIterator::mergeRunsIntoOne() {
  // Merges the current runs through the normal merge path, so combining folds equal keys across
  // runs here as well.
  startMerge();
  auto merged = std::make_unique<Run>();
  merged->file = std::make_unique<TempFile>(dir_, "", "Sorter::createRuns");
  {
    RecordWriter out(merged->file->fd(), kWriteChunk, "StrArray :: write Write Error ");
    while (const char* rec = pick()) {
      out.append(rec, recLen_);
      ++merged->count;
    }
    out.flush();
  }
  stats_.runBytes += merged->count * static_cast<int64_t>(recLen_);
  ++stats_.runFiles;
  ++stats_.mergePasses;
  stats_.maxRuns = std::max<int32_t>(stats_.maxRuns, static_cast<int32_t>(runs_.size()));
  // The queue, the tiny buffers and the pending advance all refer to the old runs; the next
  // startMerge rebuilds them for the merged run.
  queue_.reset();
  tinyMerge_.reset();
  advancePending_ = -1;
  runs_.clear();  // deletes the merged run files
  runs_.push_back(std::move(merged));
}

namespace {
[[noreturn]] void runReadError(const std::string& name) {
  varsift::messageStream() << "ArrayIter:: fileseek error " << name << std::endl;
  KAVFException::raise(msg::kInternal, "ArrayIter:: fileseek error ", name);
}
}  // namespace

void SortIterator::startMerge() {
  const int k = static_cast<int>(runs_.size());
  std::vector<const char*> heads(k);
  // A round's runs are either all in memory or all files: in-memory runs are created only when
  // runs_ is empty, and that round then stops filling.
  if (!runs_[0]->file) {
    // Runs held in memory (the parts of a group that fitted): read where they lie.
    for (int i = 0; i < k; ++i) heads[i] = runs_[i]->count > 0 ? runs_[i]->buf : nullptr;
  } else {
    // Share the working memory evenly: run and merge buffers never exceed the budget.
    const int64_t workRecords = static_cast<int64_t>(workBytes_ / recLen_);
    // For example, 4096 records of working memory over 35 runs give 117 records per run buffer.
    const int64_t per = std::max<int64_t>(workRecords / k, 1);
    stats_.peakBuffer = std::max<int64_t>(stats_.peakBuffer, per * k * recLen_);
    char* base = work_;
    // This is true only when there are fewer working records than runs, because per was raised to
    // 1.
    if (per * k > workRecords) {
      // A budget below one record per run: each run still needs one record of buffer.
      tinyMerge_ = std::make_unique<MemoryBlock>(static_cast<size_t>(per * k) * recLen_);
      base = tinyMerge_->data();
    }
    for (int i = 0; i < k; ++i) {
      Run& r = *runs_[i];
      r.buf = base + static_cast<size_t>(i * per) * recLen_;
      r.bufCap = per;
      r.loaded = r.bufCount = r.pos = 0;
      advance(i);  // loads the first block; the queue does not exist yet
      heads[i] = r.bufCount > 0 ? r.buf : nullptr;
    }
  }
  queue_ = cmp_.newMergeQueue(k);
  // A null head marks a run with no records.
  queue_->init(heads.data());
  advancePending_ = -1;
}

// Moves run i to its next record, loading the next block from its file when the buffer is
// used up, and tells the queue (once it exists).
void SortIterator::advance(int i) {
  Run& r = *runs_[i];
  const char* head = nullptr;
  // Before the queue exists, pos is not stepped, so the call from startMerge loads the run's first
  // block.
  if (queue_ && ++r.pos < r.bufCount) {
    head = r.buf + static_cast<size_t>(r.pos) * recLen_;
  } else if (r.loaded < r.count) {
    int64_t n = std::min(r.bufCap, r.count - r.loaded);
    size_t bytes = static_cast<size_t>(n) * recLen_;
    // Block offsets are counted in records already loaded; the read takes at most bufCap records.
    off_t offset = static_cast<off_t>(r.loaded) * static_cast<off_t>(recLen_);
    size_t got = 0;
    // Loops over short reads. A zero or negative result, for example from a run file cut short,
    // raises kInternal.
    while (got < bytes) {
      ptrdiff_t rd = varsift::io::readAt(r.file->fd(), r.buf + got, bytes - got, offset + got);
      if (rd <= 0) runReadError(r.file->name());
      got += static_cast<size_t>(rd);
    }
    r.loaded += n;
    r.bufCount = n;
    r.pos = 0;
    head = r.buf;
  } else {
    // A null head tells the queue this run has no more records.
    r.bufCount = r.pos = 0;
  }
  if (queue_) queue_->replaceTop(head);
}

const char* SortIterator::pick() {
  if (inPlace_) {
    if (inPlacePos_ == inPlaceCount_) return nullptr;
    return inPlace_ + static_cast<size_t>(inPlacePos_++) * recLen_;
  }
  // The previous winner is advanced only now, because advancing may load a new block over the
  // record returned last time, which has to stay valid until this call.
  if (advancePending_ >= 0) {
    advance(advancePending_);
    advancePending_ = -1;
  }
  int w = queue_->top();
  // A negative top means every run is exhausted.
  if (w < 0) return nullptr;
  const Run* r = runs_[w].get();
  const char* head = r->buf + static_cast<size_t>(r->pos) * recLen_;
  if (!combine_) {
    advancePending_ = w;
    return head;
  }
  // When combining, each equal head is folded into acc_ and advanced at once; the caller receives
  // acc_, which stays valid until the next pick.
  char* acc = acc_.data();
  std::memcpy(acc, head, recLen_);
  advance(w);
  while ((w = queue_->top()) >= 0) {
    r = runs_[w].get();
    head = r->buf + static_cast<size_t>(r->pos) * recLen_;
    if (cmp_.compare(acc, head) != 0) break;
    cmp_.combine(acc, head);
    advance(w);
  }
  return acc;
}

void SortIterator::endRound() {
  inPlace_ = nullptr;
  queue_.reset();
  runs_.clear();  // deletes the run files
  tinyMerge_.reset();
  advancePending_ = -1;
  roundOpen_ = false;
}

// An exhausted round is ended and the next one is started; the loop stops only when startRound
// finds no more records.
const char* SortIterator::next() {
  for (;;) {
    if (roundOpen_) {
      if (const char* rec = pick()) {
        ++stats_.recordsOut;
        return rec;
      }
      endRound();
    }
    if (!startRound()) return nullptr;
  }
}

void SortIterator::drainTo(RecordWriter& out) {
  for (;;) {
    // A round is started only when none is open, so records left over by earlier next() calls are
    // written first.
    if (!roundOpen_ && !startRound()) return;
    if (inPlace_) {
      const int64_t rest = inPlaceCount_ - inPlacePos_;
      out.appendBlock(inPlace_ + static_cast<size_t>(inPlacePos_) * recLen_,
                      static_cast<size_t>(rest) * recLen_);
      stats_.recordsOut += rest;
      endRound();
      continue;
    }
    Run& first = *runs_[0];
    // A single in-memory run that pick has not touched (pos 0, nothing pending) is written as one
    // block instead of record by record.
    if (runs_.size() == 1 && !first.file && !combine_ && advancePending_ < 0 && first.pos == 0) {
      out.appendBlock(first.buf, static_cast<size_t>(first.count) * recLen_);
      stats_.recordsOut += first.count;
    } else {
      while (const char* rec = pick()) {
        out.append(rec, recLen_);
        ++stats_.recordsOut;
      }
    }
    endRound();
  }
}

Sorter::Sorter(int64_t budget, size_t recLen, const Comparator& cmp, std::string dir, bool useArena)
    : budget_(budget), recLen_(recLen), cmp_(cmp), dir_(std::move(dir)), useArena_(useArena) {
  // Creates the process arena at the budget's size before any SortIterator asks it for memory.
  if (useArena_) Arena::create(static_cast<size_t>(std::max<int64_t>(budget_, 0)));
}

void Sorter::sortTo(RecordSource& source, RecordWriter& out, const Comparator* groupPredicate) {
  // Each call sorts with a fresh iterator; stats_ holds only the statistics of the last call.
  SortIterator it(source, budget_, recLen_, cmp_, dir_, groupPredicate, useArena_);
  it.setThreads(threads_);
  it.drainTo(out);
  out.flush();
  stats_ = it.stats();
}

std::string Sorter::sortToFile(RecordSource& source, const std::string& prefix,
                               const Comparator* groupPredicate) {
  TempFile file(dir_, prefix, "Sorter::sort");
  {
    RecordWriter out(file.fd(), kWriteChunk, "Sorter::merge Write Error " + file.name());
    sortTo(source, out, groupPredicate);
  }
  return file.keep();
}

std::string Sorter::sort(RecordSource& source, int64_t budget, const Comparator& cmp, size_t recLen,
                         const std::string& dir, const std::string& prefix,
                         const Comparator* groupPredicate) {
  Sorter sorter(budget, recLen, cmp, dir);
  return sorter.sortToFile(source, prefix, groupPredicate);
}
