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
  int fd = ::mkstemp(path.data());
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  std::FILE* f = ::fdopen(fd, "w+b");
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

CellSorter::CellSorter(size_t buffer_records) : capacity_(std::max<size_t>(buffer_records, 16)) {
  // Reserved once so that growing never holds two copies; pages are touched only when used.
  buffer_.reserve(capacity_);
}

CellSorter::~CellSorter() {
  for (auto& run : runs_) {
    if (run->file) std::fclose(run->file);
  }
}

bool CellSorter::Spill(std::string* error) {
  SortAndCombine(buffer_);
  auto run = std::make_unique<Run>();
  run->file = TempFile();
  if (!run->file) {
    *error = "cannot create a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
    return false;
  }
  if (std::fwrite(buffer_.data(), sizeof(SortRecord), buffer_.size(), run->file) !=
          buffer_.size() ||
      std::fflush(run->file) != 0) {
    *error = "cannot write a temporary sort file in " + TempDir() + ": " + std::strerror(errno);
    std::fclose(run->file);
    return false;
  }
  std::rewind(run->file);
  runs_.push_back(std::move(run));
  buffer_.clear();
  return true;
}

bool CellSorter::Run::Fill(std::string* error) {
  block.resize(kBlockRecords);
  size_t n = std::fread(block.data(), sizeof(SortRecord), kBlockRecords, file);
  if (n == 0 && std::ferror(file)) {
    *error = "cannot read a temporary sort file";
    return false;
  }
  block.resize(n);
  pos = 0;
  return true;
}

bool CellSorter::Finish(std::string* error) {
  if (runs_.empty()) {
    SortAndCombine(buffer_);
    buffer_pos_ = 0;
    return true;
  }
  if (!buffer_.empty() && !Spill(error)) return false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  heap_.clear();
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (!runs_[i]->Fill(error)) return false;
    if (!runs_[i]->block.empty()) heap_.push_back(i);
  }
  auto greater = [this](size_t a, size_t b) {
    return runs_[a]->block[runs_[a]->pos].key > runs_[b]->block[runs_[b]->pos].key;
  };
  std::make_heap(heap_.begin(), heap_.end(), greater);
  return true;
}

bool CellSorter::NextRaw(SortRecord* out, std::string* error) {
  if (runs_.empty()) {
    if (buffer_pos_ >= buffer_.size()) return false;
    *out = buffer_[buffer_pos_++];
    return true;
  }
  if (heap_.empty()) return false;
  auto greater = [this](size_t a, size_t b) {
    return runs_[a]->block[runs_[a]->pos].key > runs_[b]->block[runs_[b]->pos].key;
  };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  Run& run = *runs_[heap_.back()];
  *out = run.block[run.pos++];
  if (run.pos == run.block.size() && (!run.Fill(error) || run.block.empty())) {
    if (!error->empty()) return false;
    heap_.pop_back();
    return true;
  }
  std::push_heap(heap_.begin(), heap_.end(), greater);
  return true;
}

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
