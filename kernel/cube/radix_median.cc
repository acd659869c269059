/*
 * Finds a group's median by repeated passes: a small group is copied into `held` and selected
 * there, and a larger one is selected one byte at a time, top byte first, over unsigned keys that
 * keep the floats' order.
 */
#include "cube/radix_median.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// An unsigned key that orders as the float does (-0 before +0).
uint32_t orderKey(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  // Negative floats have all their bits flipped, so larger magnitudes sort lower; non-negative
  // ones get the sign bit set, which puts them above every negative.
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

float fromKey(uint32_t key) {
  const uint32_t bits = (key & 0x80000000u) ? key & 0x7fffffffu : ~key;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// The k-th smallest (from 0) of the group's values: one byte of its key per pass.
float selectKth(const ValuePass& pass, uint64_t k) {
  uint32_t prefix = 0, mask = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    std::array<uint64_t, 256> counts{};
    pass([&](float v) {
      if (v != v) return;
      const uint32_t key = orderKey(v);
      if ((key & mask) == prefix) ++counts[(key >> shift) & 0xffu];
    });
    uint32_t b = 0;
    while (k >= counts[b]) k -= counts[b++];
    prefix |= b << shift;
    mask |= 0xffu << shift;
  }
  return fromKey(prefix);
}

}  // namespace

std::optional<float> groupMedian(const ValuePass& pass, size_t maxHeld, std::vector<float>& held) {
  held.clear();
  uint64_t count = 0;
  pass([&](float v) {
    if (v != v) return;
    if (held.size() < maxHeld) held.push_back(v);
    ++count;
  });
  if (count == 0) return std::nullopt;
  if (count <= held.size()) {
    auto mid = held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2);
    std::nth_element(held.begin(), mid, held.end());
    float m = *mid;
    // With an even count, the lower middle value is the largest value that nth_element left before
    // mid.
    if (held.size() % 2 == 0) m = (m + *std::max_element(held.begin(), mid)) / 2;
    return m;
  }
  held.clear();
  float m = selectKth(pass, count / 2);
  if (count % 2 == 0) m = (m + selectKth(pass, count / 2 - 1)) / 2;
  return m;
}
