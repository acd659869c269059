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
  // below 32 records).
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

template <class Cmp, size_t kLen>
void sortFixed(char* base, int64_t n, size_t len, const Cmp& cmp) {
  std::vector<char> scratch(2 * len);
  quickSort(base, 0, n - 1, RecordOps<kLen>{len}, cmp, scratch.data(), scratch.data() + len);
}

template <class Cmp>
void sortRecords(char* base, int64_t n, size_t len, const Cmp& cmp) {
  if (n < 2) return;
  switch (len) {
    case 8:
      return sortFixed<Cmp, 8>(base, n, len, cmp);
    case 12:
      return sortFixed<Cmp, 12>(base, n, len, cmp);
    case 16:
      return sortFixed<Cmp, 16>(base, n, len, cmp);
    case 20:
      return sortFixed<Cmp, 20>(base, n, len, cmp);
    case 24:
      return sortFixed<Cmp, 24>(base, n, len, cmp);
    case 28:
      return sortFixed<Cmp, 28>(base, n, len, cmp);
    case 32:
      return sortFixed<Cmp, 32>(base, n, len, cmp);
    case 36:
      return sortFixed<Cmp, 36>(base, n, len, cmp);
    case 40:
      return sortFixed<Cmp, 40>(base, n, len, cmp);
    case 44:
      return sortFixed<Cmp, 44>(base, n, len, cmp);
    case 48:
      return sortFixed<Cmp, 48>(base, n, len, cmp);
    default:
      return sortFixed<Cmp, 0>(base, n, len, cmp);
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
// and may override combinesEqual/combine.
template <class Derived>
class TypedComparator : public Comparator {
 public:
  int compare(const char* a, const char* b) const final { return self().compareRecords(a, b); }
  void sortRecords(char* base, int64_t n, size_t recLen) const final {
    sortdetail::sortRecords(base, n, recLen, Inline{&self()});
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
