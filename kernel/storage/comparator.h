// Record comparators and the sort and merge kernels built on them.
//
// A comparator orders fixed-length records (raw byte blocks). Sorting and merging call it
// through the bulk operations below; a comparator derived from TypedComparator<D> runs them
// with D::compareRecords inlined, so no virtual call is made per comparison.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// Chooses, among k record streams, the one whose current record is smallest (the lowest
// stream number wins ties). Streams are numbered 0 ... k-1; an exhausted stream has no record.
class MergeQueue {
 public:
  virtual ~MergeQueue() = default;
  // Builds the queue from the current records of all streams (nullptr = exhausted).
  virtual void init(const char* const* heads) = 0;
  // The winning stream, or -1 when all are exhausted.
  virtual int top() const = 0;
  // The winning stream moved on to `head` (nullptr = exhausted); finds the new winner.
  virtual void replaceTop(const char* head) = 0;
};

class Comparator {
 public:
  virtual ~Comparator() = default;
  // Negative, 0 or positive as a orders before, with or after b.
  virtual int compare(const char* a, const char* b) const = 0;
  // Whether records with equal keys are folded into one.
  virtual bool combinesEqual() const { return false; }
  // Folds record b into record a.
  virtual void combine(char* /*a*/, const char* /*b*/) const {}

  // Sorts n records of recLen bytes in place (quicksort with median of three, insertion sort
  // below 32 records; see TypedComparator for the radix sort).
  virtual void sortRecords(char* base, int64_t n, size_t recLen) const;
  // A merge queue over k streams.
  virtual std::unique_ptr<MergeQueue> newMergeQueue(int k) const;
};

namespace sortdetail {

// Record moves with the length fixed at compile time when kLen > 0 (the common short records
// then move through registers), or given at run time when kLen is 0.
template <size_t kLen>
struct RecordOps {
  size_t len;
  size_t size() const { return kLen ? kLen : len; }
  void copy(char* to, const char* from) const { std::memcpy(to, from, size()); }
  void swap(char* a, char* b, char* tmp) const {
    if constexpr (kLen > 0 && kLen <= 64) {
      char t[kLen];
      std::memcpy(t, a, kLen);
      std::memcpy(a, b, kLen);
      std::memcpy(b, t, kLen);
    } else {
      std::memcpy(tmp, a, size());
      std::memcpy(a, b, size());
      std::memcpy(b, tmp, size());
    }
  }
};

// In-place quicksort of records lo ... hi (inclusive). While a range holds 32 or more
// records: order lo, mid and hi; take mid as pivot and park it at hi-1; partition lo+1 ...
// hi-2 against it; put the pivot in place; the smaller side is sorted by recursion and the
// larger one by the loop, which bounds the stack depth. Shorter ranges end in insertion sort.
template <class Cmp, class Ops>
void quickSort(char* base, int64_t lo, int64_t hi, const Ops& ops, const Cmp& cmp, char* pivot,
               char* tmp) {
  const size_t len = ops.size();
  auto rec = [base, len](int64_t i) { return base + static_cast<size_t>(i) * len; };
  while (hi - lo >= 32) {
    int64_t mid = lo + (hi - lo) / 2;
    if (cmp(rec(lo), rec(mid)) > 0) ops.swap(rec(lo), rec(mid), tmp);
    if (cmp(rec(lo), rec(hi)) > 0) ops.swap(rec(lo), rec(hi), tmp);
    if (cmp(rec(mid), rec(hi)) > 0) ops.swap(rec(mid), rec(hi), tmp);
    ops.copy(pivot, rec(mid));
    ops.swap(rec(mid), rec(hi - 1), tmp);
    int64_t i = lo, j = hi - 1;
    for (;;) {
      while (cmp(rec(++i), pivot) < 0) {
      }
      while (cmp(rec(--j), pivot) > 0) {
      }
      if (i >= j) break;
      ops.swap(rec(i), rec(j), tmp);
    }
    ops.swap(rec(i), rec(hi - 1), tmp);
    if (i - lo < hi - i) {
      quickSort(base, lo, i - 1, ops, cmp, pivot, tmp);
      lo = i + 1;
    } else {
      quickSort(base, i + 1, hi, ops, cmp, pivot, tmp);
      hi = i - 1;
    }
  }
  for (int64_t i = lo + 1; i <= hi; ++i) {
    if (cmp(rec(i - 1), rec(i)) <= 0) continue;
    ops.copy(tmp, rec(i));
    int64_t j = i;
    while (j > lo && cmp(rec(j - 1), tmp) > 0) {
      ops.copy(rec(j), rec(j - 1));
      --j;
    }
    ops.copy(rec(j), tmp);
  }
}

// The leading `words` 32-bit key words of records, packed into one unsigned 64-bit number
// whose order is theirs: each word takes as many bits as the largest of it needs. Applies only
// when no word is negative and the widths add up to at most 64 bits.
class PackedKey {
 public:
  bool init(const char* base, int64_t n, size_t len, int words) {
    if (words <= 0 || words > kMaxWords) return false;
    words_ = words;
    uint32_t all[kMaxWords] = {};
    for (int64_t i = 0; i < n; ++i) {
      const char* r = base + static_cast<size_t>(i) * len;
      for (int j = 0; j < words; ++j) all[j] |= word(r, j);
    }
    bits_ = 0;
    for (int j = 0; j < words; ++j) {
      if (all[j] >> 31) return false;  // a negative word
      width_[j] = std::bit_width(all[j]);
      bits_ += width_[j];
    }
    return bits_ <= 64;
  }
  int bits() const { return bits_; }
  uint64_t operator()(const char* r) const {
    uint64_t v = 0;
    for (int j = 0; j < words_; ++j) v = (v << width_[j]) | word(r, j);
    return v;
  }

 private:
  static constexpr int kMaxWords = 16;
  static uint32_t word(const char* r, int j) {
    uint32_t w;
    std::memcpy(&w, r + 4 * j, 4);
    return w;
  }
  int words_ = 0;
  int bits_ = 0;
  int width_[kMaxWords] = {};
};

// Ranges shorter than this leave the radix sort for the comparison sort.
inline constexpr int64_t kRadixMinRecords = 64;

// In-place most-significant-digit radix sort of records lo ... hi-1 on the packed key, eight
// bits at a time from bit `bits` down (each range is permuted into its 256 buckets by cycles
// of swaps, then every bucket is sorted on the next digit). Short ranges and ranges whose keys
// are all equal finish with the comparison sort, which also orders records of equal keys.
template <class Cmp, class Ops>
void radixSort(char* base, int64_t lo, int64_t hi, const Ops& ops, const Cmp& cmp,
               const PackedKey& key, int bits, char* pivot, char* tmp) {
  if (hi - lo < 2) return;
  if (bits <= 0 || hi - lo < kRadixMinRecords) {
    quickSort(base, lo, hi - 1, ops, cmp, pivot, tmp);
    return;
  }
  const size_t len = ops.size();
  auto rec = [base, len](int64_t i) { return base + static_cast<size_t>(i) * len; };
  const int shift = bits > 8 ? bits - 8 : 0;
  const uint64_t mask = (uint64_t{1} << (bits - shift)) - 1;
  auto digit = [&](int64_t i) { return static_cast<int>((key(rec(i)) >> shift) & mask); };
  int64_t count[256] = {};
  for (int64_t i = lo; i < hi; ++i) ++count[digit(i)];
  int64_t start[257], next[256];
  start[0] = lo;
  for (int d = 0; d < 256; ++d) {
    start[d + 1] = start[d] + count[d];
    next[d] = start[d];
  }
  for (int d = 0; d < 256; ++d) {
    while (next[d] < start[d + 1]) {
      int e = digit(next[d]);
      if (e == d) {
        ++next[d];
      } else {
        ops.swap(rec(next[d]), rec(next[e]), tmp);
        ++next[e];
      }
    }
  }
  for (int d = 0; d < 256; ++d) {
    radixSort(base, start[d], start[d + 1], ops, cmp, key, shift, pivot, tmp);
  }
}

// Sorts with the radix sort on the leading `radixWords` key words where they pack into 64
// bits, otherwise (and for short inputs) with the quicksort.
template <class Cmp, size_t kLen>
void sortFixed(char* base, int64_t n, size_t len, const Cmp& cmp, int radixWords) {
  // The pivot and the swap record: on the stack for a length known here (the many short
  // groups of a sort group by group then cost no allocation).
  char fixed[kLen > 0 ? 2 * kLen : 1];
  std::vector<char> grown(kLen > 0 ? 0 : 2 * len);
  char* const scratch = kLen > 0 ? fixed : grown.data();
  const RecordOps<kLen> ops{len};
  PackedKey key;
  if (n >= kRadixMinRecords && key.init(base, n, len, radixWords)) {
    radixSort(base, 0, n, ops, cmp, key, key.bits(), scratch, scratch + len);
    return;
  }
  quickSort(base, 0, n - 1, ops, cmp, scratch, scratch + len);
}

// `radixWords` > 0: the comparator orders records first by that many leading 32-bit signed
// words (ascending, word by word), so that the radix sort may do that part.
template <class Cmp>
void sortRecords(char* base, int64_t n, size_t len, const Cmp& cmp, int radixWords = 0) {
  if (n < 2) return;
  switch (len) {
    case 8:
      return sortFixed<Cmp, 8>(base, n, len, cmp, radixWords);
    case 12:
      return sortFixed<Cmp, 12>(base, n, len, cmp, radixWords);
    case 16:
      return sortFixed<Cmp, 16>(base, n, len, cmp, radixWords);
    case 20:
      return sortFixed<Cmp, 20>(base, n, len, cmp, radixWords);
    case 24:
      return sortFixed<Cmp, 24>(base, n, len, cmp, radixWords);
    case 28:
      return sortFixed<Cmp, 28>(base, n, len, cmp, radixWords);
    case 32:
      return sortFixed<Cmp, 32>(base, n, len, cmp, radixWords);
    case 36:
      return sortFixed<Cmp, 36>(base, n, len, cmp, radixWords);
    case 40:
      return sortFixed<Cmp, 40>(base, n, len, cmp, radixWords);
    case 44:
      return sortFixed<Cmp, 44>(base, n, len, cmp, radixWords);
    case 48:
      return sortFixed<Cmp, 48>(base, n, len, cmp, radixWords);
    default:
      return sortFixed<Cmp, 0>(base, n, len, cmp, radixWords);
  }
}

// Tournament tree of losers: log2(k) comparisons per record.
template <class Cmp>
class LoserTree final : public MergeQueue {
 public:
  LoserTree(int k, Cmp cmp) : k_(k), cmp_(std::move(cmp)), heads_(k), loser_(k > 0 ? k : 1) {}

  void init(const char* const* heads) override {
    for (int i = 0; i < k_; ++i) heads_[i] = heads[i];
    if (k_ == 0) {
      loser_[0] = -1;
      return;
    }
    std::vector<int> win(2 * static_cast<size_t>(k_));
    for (int i = 0; i < k_; ++i) win[k_ + i] = i;
    for (int p = k_ - 1; p >= 1; --p) {
      int l = win[2 * p], r = win[2 * p + 1];
      if (less(l, r)) {
        win[p] = l;
        loser_[p] = r;
      } else {
        win[p] = r;
        loser_[p] = l;
      }
    }
    loser_[0] = k_ == 1 ? 0 : win[1];
  }

  int top() const override {
    int w = loser_[0];
    return (w >= 0 && heads_[w]) ? w : -1;
  }

  void replaceTop(const char* head) override {
    int w = loser_[0];
    heads_[w] = head;
    for (int p = (w + k_) / 2; p >= 1; p /= 2) {
      if (less(loser_[p], w)) std::swap(loser_[p], w);
    }
    loser_[0] = w;
  }

 private:
  // Stream a orders before stream b: exhausted streams last, ties to the lower number.
  bool less(int a, int b) const {
    if (!heads_[a]) return false;
    if (!heads_[b]) return true;
    int c = cmp_(heads_[a], heads_[b]);
    return c < 0 || (c == 0 && a < b);
  }

  int k_;
  Cmp cmp_;
  std::vector<const char*> heads_;
  std::vector<int> loser_;
};

}  // namespace sortdetail

// Base for concrete comparators: Derived defines
//   int compareRecords(const char* a, const char* b) const;
// and may override combinesEqual/combine. Derived may also define
//   int radixKeyWords() const;
// when it orders records first by that many leading 32-bit signed words, ascending: sorts
// then take the radix sort on them where the words allow it.
template <class Derived>
class TypedComparator : public Comparator {
 public:
  int compare(const char* a, const char* b) const final { return self().compareRecords(a, b); }
  void sortRecords(char* base, int64_t n, size_t recLen) const final {
    int radixWords = 0;
    if constexpr (requires(const Derived& d) { d.radixKeyWords(); }) {
      radixWords = self().radixKeyWords();
    }
    sortdetail::sortRecords(base, n, recLen, Inline{&self()}, radixWords);
  }
  std::unique_ptr<MergeQueue> newMergeQueue(int k) const final {
    return std::make_unique<sortdetail::LoserTree<Inline>>(k, Inline{&self()});
  }

 private:
  struct Inline {
    const Derived* d;
    int operator()(const char* a, const char* b) const { return d->compareRecords(a, b); }
  };
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Orders records by a key of 32-bit signed integers: `count` words from byte `offset`,
// compared word by word, ascending.
class Int32KeyComparator : public TypedComparator<Int32KeyComparator> {
 public:
  explicit Int32KeyComparator(int count, size_t offset = 0) : count_(count), offset_(offset) {}
  int radixKeyWords() const { return offset_ == 0 ? count_ : 0; }
  int compareRecords(const char* a, const char* b) const {
    a += offset_;
    b += offset_;
    int i = 0;
    // Two keys at a time: with the sign bits flipped, the pair orders as one unsigned 64-bit
    // number (first key in the high half).
    for (; i + 2 <= count_; i += 2) {
      uint64_t x = pair(a + 4 * i), y = pair(b + 4 * i);
      if (x != y) return x < y ? -1 : 1;
    }
    if (i < count_) {
      int32_t x, y;
      std::memcpy(&x, a + 4 * i, 4);
      std::memcpy(&y, b + 4 * i, 4);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }

 private:
  static_assert(std::endian::native == std::endian::little, "records are little-endian");
  static uint64_t pair(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian: first key in the low half
    v ^= 0x8000000080000000ULL;
    return (v << 32) | (v >> 32);
  }
  int count_;
  size_t offset_;
};
