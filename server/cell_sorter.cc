/*
 * Sorts a stream of key/value records, summing the values of equal keys, within a bounded amount
 * of memory. Records collect in a fixed-capacity buffer. Each full buffer is sorted, combined and
 * written as a run to an anonymous temporary file. Runs carry a generation, and whenever
 * `kMergeFanIn` runs of the same generation are at the back of `runs_`, they are merged into one
 * run of the next generation. `Finish` must be called before `Next`: it either serves the buffer
 * from memory when nothing was spilled, or merges down to at most `kMergeFanIn` runs and starts a
 * final heap merge. `Next` then folds equal keys that arrive from different runs.
 */
#include "cell_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varsift::server {
namespace {
constexpr size_t kBlockRecords = 4096;

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// An anonymous file in $TMPDIR (else /tmp), gone once closed.
std::FILE* TempFile() {
  std::string path = TempDir() + "/varsift-sort-XXXXXX";
  // The file name is unlinked right away, so the file has no name and is removed when its stream
  // closes.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  std::FILE* f = ::fdopen(fd, "w+b");
  // `errno` is saved across `close` so the caller's `strerror` reports the `fdopen` failure.
  if (!f) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

// Sorts by key and folds equal keys into one record.
size_t SortAndCombine(std::vector<SortRecord>& v) {
  auto less = [](const SortRecord& a, const SortRecord& b) { return a.key < b.key; };
  // Sorting is skipped when the input is already in key order. Example: keys 3, 1, 3 with values
  // 5, 2, 4 sort to 1, 3, 3 and fold to (1, 2) and (3, 9).
  if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (out > 0 && v[out - 1].key == v[i].key) {
      v[out - 1].value += v[i].value;
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
  return out;
}
}  // namespace

// The capacity is at least 16 records. Each merge input reads blocks of about `capacity_ /
// kMergeFanIn` records, never fewer than 256 or more than `kBlockRecords`.
CellSorter::CellSorter(size_t buffer_records)
    : capacity_(std::max<size_t>(buffer_records, 16)),
      block_records_(std::clamp<size_t>(capacity_ / kMergeFanIn, 256, kBlockRecords)) {
  // Reserved once so that growing never holds two copies; pages are touched only when used.
  buffer_.reserve(capacity_);
}

CellSorter::~CellSorter() = default;

CellSorter::Run::~Run() {
  if (file) std::fclose(file);
}

bool CellSorter::Run::Fill(size_t block_records, std::string* error) {
  block.resize(block_records);
  // A short count with no error means the end of the run's file, which leaves an empty block.
  size_t n = std::fread(block.data(), sizeof(SortRecord), block_records, file);
  if (n == 0 && std::ferror(file)) {
    *error = "cannot read a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
    return false;
  }
  block.resize(n);
  pos = 0;
  return true;
}

CellSorter::Merger::Merger(std::vector<Run*> runs, size_t block_records)
    : runs_(std::move(runs)), block_records_(block_records) {}

bool CellSorter::Merger::Start(std::string* error) {
  heap_.clear();
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (!runs_[i]->Fill(block_records_, error)) return false;
    // Runs whose files are already empty never enter the heap.
    if (!runs_[i]->block.empty()) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return Greater(a, b); });
  return true;
}

bool CellSorter::Merger::Next(SortRecord* out, std::string* error) {
  if (heap_.empty()) return false;
  auto greater = [this](size_t a, size_t b) { return Greater(a, b); };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  // `pop_heap` has moved the index of the run `Greater` ranks first to the back. That run gives up
  // its current record.
  Run& run = *runs_[heap_.back()];
  *out = run.block[run.pos++];
  if (run.pos == run.block.size()) {
    if (!run.Fill(block_records_, error)) return false;
    // An exhausted run leaves the heap for good. Otherwise its next record is pushed back in.
    if (run.block.empty()) {
      heap_.pop_back();
      return true;
    }
  }
  std::push_heap(heap_.begin(), heap_.end(), greater);
  return true;
}

bool CellSorter::Run::Create(std::string* error) {
  file = TempFile();
  if (file) return true;
  *error = "cannot create a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
  return false;
}

bool CellSorter::Run::Write(const SortRecord* records, size_t count, std::string* error) {
  if (count == 0 || std::fwrite(records, sizeof(SortRecord), count, file) == count) return true;
  *error = "cannot write a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
  return false;
}

bool CellSorter::Run::EndWrite(std::string* error) {
  if (std::fflush(file) != 0) {
    *error = "cannot write a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
    return false;
  }
  // Rewinding lets the same stream be read from the start by a later merge.
  std::rewind(file);
  return true;
}

bool CellSorter::WriteBuffer(std::string* error) {
  SortAndCombine(buffer_);
  auto run = std::make_unique<Run>();
  if (!run->Create(error) || !run->Write(buffer_.data(), buffer_.size(), error) ||
      !run->EndWrite(error)) {
    return false;
  }
  runs_.push_back(std::move(run));
  ++runs_written_;
  buffer_.clear();
  return true;
}

bool CellSorter::Spill(std::string* error) {
  if (!WriteBuffer(error)) return false;
  // Run generations never increase toward the back of `runs_`, so the check finds `kMergeFanIn`
  // equal generations at the back. Each merge creates a run one generation higher, and that run
  // can complete another group, so the merges cascade like carries in a counter.
  while (runs_.size() >= kMergeFanIn &&
         runs_[runs_.size() - kMergeFanIn]->generation == runs_.back()->generation) {
    if (!MergeRuns(runs_.size() - kMergeFanIn, error)) return false;
  }
  return true;
}

bool CellSorter::MergeRuns(size_t first, std::string* error) {
  std::vector<Run*> inputs;
  int generation = 0;
  for (size_t i = first; i < runs_.size(); ++i) {
    inputs.push_back(runs_[i].get());
    // The merged run is one generation above the highest of its inputs.
    generation = std::max(generation, runs_[i]->generation + 1);
  }
  auto merged = std::make_unique<Run>();
  merged->generation = generation;
  if (!merged->Create(error)) return false;
  Merger merger(std::move(inputs), block_records_);
  if (!merger.Start(error)) return false;
  std::vector<SortRecord> block;
  block.reserve(block_records_);
  SortRecord r;
  while (merger.Next(&r, error)) {
    // Equal keys from different inputs are summed before the block is written, so a merged run
    // holds each key once.
    if (!block.empty() && block.back().key == r.key) {
      block.back().value += r.value;
      continue;
    }
    if (block.size() == block_records_) {
      if (!merged->Write(block.data(), block.size(), error)) return false;
      block.clear();
    }
    block.push_back(r);
  }
  // `Next` returning false means either the end of the input or a read error. A non-empty `error`
  // marks the read error, so `error` must be empty on entry.
  if (!error->empty() || !merged->Write(block.data(), block.size(), error) ||
      !merged->EndWrite(error)) {
    return false;
  }
  // Destroying the input runs closes their unlinked files and frees the disk space.
  runs_.resize(first);  // closes the merged runs' files
  runs_.push_back(std::move(merged));
  ++runs_written_;
  return true;
}

bool CellSorter::Finish(std::string* error) {
  if (runs_.empty()) {
    SortAndCombine(buffer_);
    buffer_pos_ = 0;
    return true;
  }
  if (!buffer_.empty() && !WriteBuffer(error)) return false;
  buffer_.clear();
  // Buffer memory is released, because from here on records come only from the files.
  buffer_.shrink_to_fit();
  // The smallest runs (at the back) are merged until at most kMergeFanIn are left.
  while (runs_.size() > kMergeFanIn) {
    // Merges just enough of the smallest runs to leave `kMergeFanIn`. Example: with a fan-in of 8
    // and 10 runs, min(8, 3) = 3, so runs 7 to 9 merge into one and 8 runs remain.
    if (!MergeRuns(runs_.size() - std::min(kMergeFanIn, runs_.size() - kMergeFanIn + 1), error)) {
      return false;
    }
  }
  std::vector<Run*> runs;
  for (auto& run : runs_) runs.push_back(run.get());
  merger_ = std::make_unique<Merger>(std::move(runs), block_records_);
  return merger_->Start(error);
}

bool CellSorter::NextRaw(SortRecord* out, std::string* error) {
  if (merger_) return merger_->Next(out, error);
  if (buffer_pos_ >= buffer_.size()) return false;
  *out = buffer_[buffer_pos_++];
  return true;
}

// Runs already combine equal keys within themselves, but the final merge can return one key from
// several runs. `pending_` holds the first record of the next key. Example: (5, 1) from one run
// and (5, 2) from another come out as (5, 3).
bool CellSorter::Next(SortRecord* out, std::string* error) {
  SortRecord r;
  if (!have_pending_) {
    if (!NextRaw(&pending_, error)) return false;
    have_pending_ = true;
  }
  *out = pending_;
  while (true) {
    if (!NextRaw(&r, error)) {
      have_pending_ = false;
      // At the end of the input the last group is still returned, because `error` is empty. A read
      // error returns false instead.
      return error->empty();
    }
    if (r.key != out->key) {
      pending_ = r;
      return true;
    }
    out->value += r.value;
  }
}

}  // namespace varsift::server
