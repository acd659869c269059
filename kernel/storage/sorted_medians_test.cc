#include "storage/sorted_medians.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kavf_temp.h"
#include "storage/sorter.h"
#include "test_support.h"

namespace {

// Records of two key words and a value, handed out in the order given.
class Records : public RecordSource {
 public:
  void add(int32_t a, int32_t b, float v) {
    char r[12];
    std::memcpy(r, &a, 4);
    std::memcpy(r + 4, &b, 4);
    std::memcpy(r + 8, &v, 4);
    data_.insert(data_.end(), r, r + 12);
  }
  const char* next() override { return at_ < data_.size() ? &data_[(at_ += 12) - 12] : nullptr; }

 private:
  std::vector<char> data_;
  size_t at_ = 0;
};

double plainMedian(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2;
}

// Medians of groups of every size from 1 up, some larger than the memory part (which then
// spill), with negative values and ties, sorted through a spilling sort: each equals the median
// computed here; keys asked that have no records are reported as absent.
TEST(GroupMediansTest, MediansEqualThoseOfTheSortedGroups) {
  varsift::testing::ScratchDir dir;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> small(-20, 20);
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  std::map<std::pair<int32_t, int32_t>, std::vector<float>> groups;
  Records input;
  int size = 1;
  for (int32_t a = 1; a <= 6; ++a) {
    for (int32_t b = -3; b <= 3; b += 2, size = size * 2 % 97 + 1) {
      auto& g = groups[{a, b}];
      for (int i = 0; i < size; ++i)
        g.push_back(a % 2 ? static_cast<float>(small(rng)) : wide(rng));
    }
  }
  // Input in no order: the groups interleaved.
  std::vector<std::pair<std::pair<int32_t, int32_t>, float>> all;
  for (const auto& [k, vs] : groups)
    for (float v : vs) all.push_back({k, v});
  std::shuffle(all.begin(), all.end(), rng);
  for (const auto& [k, v] : all) input.add(k.first, k.second, v);

  for (size_t mem : {size_t{1} << 20, size_t{40}}) {
    SCOPED_TRACE(mem);
    Records again = input;
    KeyValueComparator cmp(2);
    SortIterator sorted(again, 1 << 12, 12, cmp, dir.path());
    GroupMedians medians(sorted, 2, mem, dir.path());
    for (int32_t a = 0; a <= 7; ++a) {
      for (int32_t b = -3; b <= 3; ++b) {
        const int32_t key[2] = {a, b};
        float m = 0;
        int64_t n = 0;
        const bool found = medians.median(reinterpret_cast<const char*>(key), &m, &n);
        auto it = groups.find({a, b});
        ASSERT_EQ(found, it != groups.end()) << a << ' ' << b;
        if (!found) continue;
        EXPECT_EQ(n, static_cast<int64_t>(it->second.size()));
        EXPECT_EQ(m, static_cast<float>(plainMedian(it->second))) << a << ' ' << b << ' ' << n;
      }
    }
  }
  KAVFTemp::removeAll();
}

}  // namespace
