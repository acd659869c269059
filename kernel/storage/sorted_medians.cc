/*
 * Computes exact medians per key from a stream of records already ordered by key and then by
 * value, and defines the comparator that gives that order. GroupMedians::median moves the shared
 * source forward past smaller keys. It then copies the group's values into a fixed memory array,
 * and any overflow goes to a Spill temporary file. Because the values arrive sorted, the one or
 * two middle values sit at known positions, which are read from memory, from the file or from
 * both. The current record cur_ persists between calls, so keys have to be asked in ascending
 * order.
 */
#include "storage/sorted_medians.h"

#include <algorithm>
#include <cstring>

#include "storage/record_file.h"

namespace {

// Reads key word i as a signed 32-bit integer; memcpy avoids needing the record to be aligned for
// int32_t.
int32_t keyWord(const char* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

float valueAt(const char* p, int k) {
  float v;
  std::memcpy(&v, p + 4 * k, 4);
  return v;
}

// Compares the first k key words one by one as signed integers and returns -1, 0 or 1 at the first
// difference.
int compareKeyWords(const char* a, const char* b, int k) {
  for (int i = 0; i < k; ++i) {
    const int32_t x = keyWord(a, i), y = keyWord(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

int KeyValueComparator::compareRecords(const char* a, const char* b) const {
  if (int c = compareKeyWords(a, b, k_)) return c;
  // The float value follows the k key words, at byte offset 4 * k.
  const float x = valueAt(a, k_), y = valueAt(b, k_);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// The values of a group beyond the memory part, in a temporary file.
class GroupMedians::Spill {
 public:
  explicit Spill(const std::string& dir)
      : file_(dir, "med", "GroupMedians::"),
        writer_(file_.fd(), 1 << 16, "GroupMedians:: Write failed : " + file_.name()) {}
  void add(float v) {
    writer_.append(reinterpret_cast<const char*>(&v), 4);
    ++count_;
  }
  int64_t count() const { return count_; }
  // The values at positions lo <= hi of the spilled part.
  void read(int64_t lo, int64_t hi, float* a, float* b) {
    // Flushes first so that values still held in the writer's buffer are in the file before the
    // reader reads it.
    writer_.flush();
    RecordReader reader(file_.fd(), 4, 1 << 16, "GroupMedians::read failed", file_.name());
    reader.seek(lo);
    const char* r = reader.next();
    std::memcpy(a, r, 4);
    // For an odd count lo == hi, so b gets the same record as a.
    if (hi > lo) r = reader.next();
    std::memcpy(b, r, 4);
  }

 private:
  TempFile file_;
  RecordWriter writer_;
  int64_t count_ = 0;
};

GroupMedians::GroupMedians(RecordSource& sorted, int keyWords, size_t memBytes, std::string dir)
    : src_(sorted), k_(keyWords), cap_(std::max<size_t>(memBytes / 4, 2)), dir_(std::move(dir)) {}

GroupMedians::~GroupMedians() = default;

bool GroupMedians::median(const char* key, float* value, int64_t* count) {
  if (!started_) {
    cur_ = src_.next();
    started_ = true;
  }
  while (cur_ && compareKeyWords(cur_, key, k_) < 0) cur_ = src_.next();
  if (!cur_ || compareKeyWords(cur_, key, k_) != 0) return false;
  if (!mem_) mem_ = std::make_unique<float[]>(cap_);
  // Drops the previous group's spill file; a new one is created only if this group overflows cap_.
  spill_.reset();
  int64_t n = 0;
  for (; cur_ && compareKeyWords(cur_, key, k_) == 0; cur_ = src_.next(), ++n) {
    const float v = valueAt(cur_, k_);
    if (static_cast<size_t>(n) < cap_) {
      mem_[static_cast<size_t>(n)] = v;
    } else {
      if (!spill_) spill_ = std::make_unique<Spill>(dir_);
      spill_->add(v);
    }
  }
  // For n = 5, lo = hi = 2 (the middle value); for n = 4, lo = 1 and hi = 2 (the two middle
  // values).
  const int64_t lo = (n - 1) / 2, hi = n / 2;
  const int64_t held = static_cast<int64_t>(cap_);
  float a, b;
  if (hi < held) {
    a = mem_[static_cast<size_t>(lo)];
    b = mem_[static_cast<size_t>(hi)];
  } else if (lo >= held) {
    spill_->read(lo - held, hi - held, &a, &b);
  } else {
    a = mem_[static_cast<size_t>(lo)];
    spill_->read(0, 0, &b, &b);
  }
  *value = static_cast<float>((static_cast<double>(a) + b) / 2);
  *count = n;
  return true;
}
