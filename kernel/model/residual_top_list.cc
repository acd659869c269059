#include "model/residual_top_list.h"

#include <algorithm>
#include <cmath>

ResidualTopList::ResidualTopList(float fixedThreshold, float fraction)
    : fixed_(fixedThreshold), fraction_(fraction == 0 ? 0.001f : fraction) {}

void ResidualTopList::reset(int64_t cellCount) {
  for (int i = 0; i < 4; ++i) {
    values_[i] = 0;
    counts_[i] = 0;
  }
  if (cellCount >= 1) {
    int64_t t = static_cast<int64_t>(std::ceil(static_cast<double>(fraction_) * cellCount));
    target_ = static_cast<double>(std::max<int64_t>(t, 10));
  }
}

void ResidualTopList::clear() {
  std::fill(std::begin(values_), std::end(values_), 0.0f);
  std::fill(std::begin(counts_), std::end(counts_), 0);
  entries_ = 0;
  total_ = 0;
}

// Shifts the n occupied entries from `pos` down by one (the last one falls off a full list)
// and puts v at `pos` with count 0.
void ResidualTopList::insertAt(int pos, int n, float v) {
  int last = std::min(n, kCapacity - 1);
  for (int i = last; i > pos; --i) {
    values_[i] = values_[i - 1];
    counts_[i] = counts_[i - 1];
  }
  values_[pos] = v;
  counts_[pos] = 0;
}

void ResidualTopList::offer(float v) {
  const int n = occupied();
  ++entries_;
  int pos = 0;
  while (pos < n && values_[pos] > v) ++pos;
  if (pos < n && values_[pos] == v) {
    ++total_;
    ++counts_[pos];
    return;
  }
  const bool inside = pos < n;
  if (!(total_ < target_ || inside)) return;  // below every entry and enough counted already
  if (n < kCapacity) {
    insertAt(pos, n, v);
    ++total_;
    ++counts_[pos];
    return;
  }
  const int last = kCapacity - 1;
  if (total_ < target_) {
    // Full but not enough counted: the entry at the position counts v; a value below every
    // entry becomes the value of the last one.
    if (!inside) {
      pos = last;
      values_[last] = v;
    }
    ++total_;
    ++counts_[pos];
    return;
  }
  // Full, enough counted, v inside the list.
  if (total_ - counts_[last] + 1 < target_) {
    ++total_;
    ++counts_[pos];
    return;
  }
  total_ -= counts_[last];
  insertAt(pos, kCapacity, v);
  ++total_;
  ++counts_[pos];
}

float ResidualTopList::threshold(float scale, int32_t code, std::ostream* trace) const {
  if (fixed_ != 0) return fixed_;
  const bool divide = !(code == 1 || code == 3 || code == 4);
  const double target = std::max(static_cast<double>(entries_) * fraction_, 10.0);
  const int n = occupied();
  float candidate = 0;
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    if (trace) *trace << (divide ? values_[i] / scale : values_[i]) << ' ' << counts_[i] << '\n';
    sum += counts_[i];
    candidate = values_[i];
    if (sum > target) break;
  }
  if (divide) candidate /= scale;
  // A NaN candidate (a node of unordered residuals) keeps the floor.
  return candidate > kMinThreshold ? candidate : kMinThreshold;
}
