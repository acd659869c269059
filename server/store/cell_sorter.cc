/*
 * Sorts (key, value) records by key and sums the values of equal keys without holding all of them
 * in memory. Add fills a reserved buffer. At capacity_, Spill sorts and combines the buffer into a
 * run in an unlinked temporary file, and merges the last kMergeFanIn runs whenever they share a
 * generation. Finish works in one of two ways: if nothing was spilled it sorts the buffer in
 * place, otherwise it writes the buffer as a last run, merges down to at most kMergeFanIn runs and
 * starts a Merger over them. Next may be called only after Finish; it pulls records through
 * NextRaw and folds together equal keys that come from different runs.
 */
#include "cell_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "olap_api.h"

namespace varsift::server {
namespace {
// Upper bound on the records read per run block while merging; the constructor keeps
// block_records_ within 256 and this value.
constexpr size_t kBlockRecords = 4096;

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return dir && *dir ? dir : "/tmp";
}

// A failed temporary-file operation, with the folder and the system's reason.
Status TempFileError(const char* what) {
  // Reads errno when called, so it must directly follow the failing call; TempFile restores errno
  // after its own cleanup for that reason.
  return Error(ESS_STS_INTERNAL, std::string("cannot ") + what + " a temporary sort file in " +
                                     TempDir() + ": " + std::strerror(errno));
}

// An anonymous file in $TMPDIR (else /tmp), gone once closed.
std::FILE* TempFile() {
  std::string path = TempDir() + "/varsift-sort-XXXXXX";
  // mkstemp replaces the X's of path in place and opens the new file exclusively.
  int fd = ::mkstemp(path.data());
  // Once mkstemp succeeds, the name is unlinked at once, so the file lives only through its
  // descriptor and vanishes when it is closed or the process ends.
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  std::FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    // close may change errno, so the fdopen reason is put back for the caller's TempFileError.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

// Sorts by key and folds equal keys into one record.
size_t SortAndCombine(std::vector<SortRecord>& v) {
  auto less = [](const SortRecord& a, const SortRecord& b) { return a.key < b.key; };
  // The is_sorted pass is linear and saves the sort when records already arrive in key order.
  if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
  size_t out = 0;
  // Compacts in place, with out as the length of the combined prefix. Example: keys 3, 1, 3 with
  // values 1, 2, 4 sort to 1, 3, 3 and leave (1,2), (3,5), so out = 2.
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

// capacity_ is at least 16, and block_records_ is capacity_ / kMergeFanIn kept within
// 256..kBlockRecords. The default 1<<20 gives 65536, clamped to 4096; a capacity of 16 gives 1,
// raised to 256.
CellSorter::CellSorter(size_t buffer_records)
    : capacity_(std::max<size_t>(buffer_records, 16)),
      block_records_(std::clamp<size_t>(capacity_ / kMergeFanIn, 256, kBlockRecords)) {
  // Reserved once so that growing never holds two copies; pages are touched only when used.
  buffer_.reserve(capacity_);
}

CellSorter::~CellSorter() = default;

CellSorter::Run::~Run() {
  // Closing the file also releases its unlinked data.
  if (file) std::fclose(file);
}

Status CellSorter::Run::Fill(size_t block_records) {
  block.resize(block_records);
  // fread returning 0 without ferror means end of file; the resulting empty block tells callers
  // the run is used up.
  size_t n = std::fread(block.data(), sizeof(SortRecord), block_records, file);
  if (n == 0 && std::ferror(file)) return TempFileError("read");
  block.resize(n);
  pos = 0;
  return Status::Ok();
}

CellSorter::Merger::Merger(std::vector<Run*> runs, size_t block_records)
    : runs_(std::move(runs)), block_records_(block_records) {}

Status CellSorter::Merger::Start() {
  heap_.clear();
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (Status s = runs_[i]->Fill(block_records_); !s.ok()) return s;
    if (!runs_[i]->block.empty()) heap_.push_back(i);
  }
  // Ordering by Greater turns the std heap into a min-heap, so the front index is the run with the
  // smallest head key.
  std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return Greater(a, b); });
  return Status::Ok();
}

bool CellSorter::Merger::Next(SortRecord* out, Status* status) {
  if (heap_.empty()) return false;
  auto greater = [this](size_t a, size_t b) { return Greater(a, b); };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  Run& run = *runs_[heap_.back()];
  *out = run.block[run.pos++];
  // The block must be refilled before push_heap, because Greater reads head() and pos would
  // otherwise point past the end.
  if (run.pos == run.block.size()) {
    if (Status s = run.Fill(block_records_); !s.ok()) {
      *status = std::move(s);
      return false;
    }
    if (run.block.empty()) {
      // An exhausted run leaves the heap for good, but the record just taken from it is still
      // returned.
      heap_.pop_back();
      return true;
    }
  }
  std::push_heap(heap_.begin(), heap_.end(), greater);
  return true;
}

Status CellSorter::Run::Create() {
  file = TempFile();
  return file ? Status::Ok() : TempFileError("create");
}

Status CellSorter::Run::Write(const SortRecord* records, size_t count) {
  if (count == 0 || std::fwrite(records, sizeof(SortRecord), count, file) == count) {
    return Status::Ok();
  }
  return TempFileError("write");
}

Status CellSorter::Run::EndWrite() {
  // Flushing surfaces buffered write errors before the run is read. rewind moves the position back
  // to the start for Fill.
  if (std::fflush(file) != 0) return TempFileError("write");
  std::rewind(file);
  return Status::Ok();
}

Status CellSorter::WriteBuffer() {
  // The run is kept, and the buffer cleared, only after all three steps succeed. On failure the
  // unique_ptr closes the partial file and the buffer stays as it was.
  SortAndCombine(buffer_);
  auto run = std::make_unique<Run>();
  Status s = run->Create();
  if (s.ok()) s = run->Write(buffer_.data(), buffer_.size());
  if (s.ok()) s = run->EndWrite();
  if (!s.ok()) return s;
  runs_.push_back(std::move(run));
  ++runs_written_;
  buffer_.clear();
  return Status::Ok();
}

Status CellSorter::Spill() {
  if (Status s = WriteBuffer(); !s.ok()) return s;
  // Generations never rise towards the back, so if both ends of the last kMergeFanIn runs have the
  // same generation, all of them do. A merge can complete a higher generation, so the loop
  // continues. Example: with 15 generation-1 runs followed by 15 generation-0 runs, a 16th
  // generation-0 run merges into a 16th generation-1 run, and those 16 then merge into one
  // generation-2 run.
  while (runs_.size() >= kMergeFanIn &&
         runs_[runs_.size() - kMergeFanIn]->generation == runs_.back()->generation) {
    if (Status s = MergeRuns(runs_.size() - kMergeFanIn); !s.ok()) return s;
  }
  return Status::Ok();
}

Status CellSorter::MergeRuns(size_t first) {
  std::vector<Run*> inputs;
  int generation = 0;
  for (size_t i = first; i < runs_.size(); ++i) {
    inputs.push_back(runs_[i].get());
    // The merged run is one generation above its highest input.
    generation = std::max(generation, runs_[i]->generation + 1);
  }
  auto merged = std::make_unique<Run>();
  merged->generation = generation;
  if (Status s = merged->Create(); !s.ok()) return s;
  Merger merger(std::move(inputs), block_records_);
  if (Status s = merger.Start(); !s.ok()) return s;
  std::vector<SortRecord> block;
  block.reserve(block_records_);
  SortRecord r;
  Status read;
  while (merger.Next(&r, &read)) {
    // The Merger delivers equal keys from different inputs next to each other, so each is summed
    // into the last buffered record before that record is written.
    if (!block.empty() && block.back().key == r.key) {
      block.back().value += r.value;
      continue;
    }
    if (block.size() == block_records_) {
      if (Status s = merged->Write(block.data(), block.size()); !s.ok()) return s;
      block.clear();
    }
    block.push_back(r);
  }
  // Next returns false both at the end and on a read error, so read tells the two apart.
  if (!read.ok()) return read;
  if (Status s = merged->Write(block.data(), block.size()); !s.ok()) return s;
  if (Status s = merged->EndWrite(); !s.ok()) return s;
  runs_.resize(first);  // closes the merged runs' files
  runs_.push_back(std::move(merged));
  ++runs_written_;
  return Status::Ok();
}

Status CellSorter::Finish() {
  if (runs_.empty()) {
    // Without spilled runs the buffer holds the whole input and is read back through buffer_pos_.
    SortAndCombine(buffer_);
    buffer_pos_ = 0;
    return Status::Ok();
  }
  if (!buffer_.empty()) {
    if (Status s = WriteBuffer(); !s.ok()) return s;
  }
  buffer_.clear();
  // The buffer's memory is released before merging, since Finish ends the input.
  buffer_.shrink_to_fit();
  // The smallest runs (at the back) are merged until at most kMergeFanIn are left.
  while (runs_.size() > kMergeFanIn) {
    // Merging n runs leaves size - n + 1 runs, so n = size - kMergeFanIn + 1 (at most kMergeFanIn)
    // lands on exactly kMergeFanIn when it can. Examples: 20 runs merge their last 5, leaving 16;
    // 40 runs first merge 16 to reach 25, then 10 to reach 16.
    Status s = MergeRuns(runs_.size() - std::min(kMergeFanIn, runs_.size() - kMergeFanIn + 1));
    if (!s.ok()) return s;
  }
  std::vector<Run*> runs;
  for (auto& run : runs_) runs.push_back(run.get());
  merger_ = std::make_unique<Merger>(std::move(runs), block_records_);
  return merger_->Start();
}

bool CellSorter::NextRaw(SortRecord* out) {
  // After a Finish that had spilled runs, every record comes from the merger, and its read errors
  // land in status_.
  if (merger_) return merger_->Next(out, &status_);
  if (buffer_pos_ >= buffer_.size()) return false;
  *out = buffer_[buffer_pos_++];
  return true;
}

bool CellSorter::Next(SortRecord* out) {
  SortRecord r;
  // Once a read error is recorded, no more records are handed out.
  if (!status_.ok()) return false;
  if (!have_pending_) {
    // pending_ is the look-ahead record left by the previous call, because finding the end of a
    // key group means reading the first record of the next group.
    if (!NextRaw(&pending_)) return false;
    have_pending_ = true;
  }
  *out = pending_;
  while (true) {
    // At the end of input the gathered record is still returned, unless the raw read failed.
    // Example: raw (5,1), (5,2), (7,1) gives (5,3) with (7,1) pending, then (7,1), then false.
    if (!NextRaw(&r)) {
      have_pending_ = false;
      return status_.ok();
    }
    if (r.key != out->key) {
      pending_ = r;
      return true;
    }
    out->value += r.value;
  }
}

}  // namespace varsift::server
