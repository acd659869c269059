// A bounded, descending list of residual magnitudes with multiplicities. It keeps just enough
// of the largest values of a node to find the cut-off that lets a given fraction of the node's
// cells through.
#pragma once

#include <cstdint>
#include <ostream>

class ResidualTopList {
 public:
  static constexpr int kCapacity = 20;
  // The smallest threshold the fraction rule gives.
  static constexpr float kMinThreshold = 2.56f;

  // `fixedThreshold` is the "-thres" value (0: use the fraction); `fraction` the "-thresPercent"
  // value as a fraction (0: 0.001).
  ResidualTopList(float fixedThreshold, float fraction);

  // Clears the first four entries and, for c >= 1, sets the target to ceil(fraction * c), at
  // least 10. The entry and total counters keep their values.
  void reset(int64_t cellCount);
  // Empties the list: every entry and both counters (a new window of values follows).
  void clear();
  // Offers a value v >= 0.
  void offer(float v);
  // The cut-off for scale s and model code `code`; `trace` receives the entries when given.
  float threshold(float scale, int32_t code, std::ostream* trace = nullptr) const;

  bool hasFixedThreshold() const { return fixed_ != 0; }
  float fixedThreshold() const { return fixed_; }
  float fraction() const { return fraction_; }
  int64_t entries() const { return entries_; }
  int64_t total() const { return total_; }
  double target() const { return target_; }
  // Occupied entries: min(entries, capacity).
  int occupied() const { return entries_ < kCapacity ? static_cast<int>(entries_) : kCapacity; }
  float value(int i) const { return values_[i]; }
  int32_t count(int i) const { return counts_[i]; }

 private:
  void insertAt(int pos, int n, float v);

  float values_[kCapacity] = {};
  int32_t counts_[kCapacity] = {};
  float fixed_;
  float fraction_;
  int64_t entries_ = 0;
  int64_t total_ = 0;
  double target_ = 2147483647.0;
};
