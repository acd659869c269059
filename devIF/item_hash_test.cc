#include "item_hash.h"

#include <gtest/gtest.h>

#include <string>

TEST(ItemHash, NumbersFollowFirstInsertionAndNeverChange) {
  KAVFItemHash items(4, 0.6f);
  EXPECT_EQ(items.insert("Eden"), 1);
  EXPECT_EQ(items.insert("Wold"), 2);
  EXPECT_EQ(items.insert("Eden"), 1);
  // Names of which one begins with the other, and the empty name, are all distinct.
  EXPECT_EQ(items.insert("Eas"), 3);
  EXPECT_EQ(items.insert("Eden "), 4);
  EXPECT_EQ(items.insert(""), 5);
  EXPECT_EQ(items.find("Eden"), 1);
  EXPECT_EQ(items.find("Ea"), -1);
  EXPECT_EQ(items.count(), 5);
  ASSERT_NE(items.keyOf(3), nullptr);
  EXPECT_EQ(*items.keyOf(3), "Eas");
  EXPECT_EQ(items.keyOf(0), nullptr);
  EXPECT_EQ(items.keyOf(6), nullptr);
  EXPECT_EQ(items.keyOf(-1), nullptr);
}

TEST(ItemHash, HashIsTheSumOfBytesTimesPowersOfThirteen) {
  EXPECT_EQ(KAVFItemHash::hash(""), 0u);
  EXPECT_EQ(KAVFItemHash::hash("a"), 97u);
  EXPECT_EQ(KAVFItemHash::hash("ab"), 97u + 98u * 13u);
  // Bytes count unsigned.
  EXPECT_EQ(KAVFItemHash::hash("\xff\x01"), 255u + 13u);
  // Arithmetic wraps at 2^32.
  std::string long_name(40, 'z');
  uint32_t expected = 0, power = 1;
  for (int i = 0; i < 40; ++i, power *= 13) expected += 122u * power;
  EXPECT_EQ(KAVFItemHash::hash(long_name), expected);
}

TEST(ItemHash, GrowthKeepsEveryNumber) {
  KAVFItemHash items(2, 0.6f);
  const int n = 5000;
  for (int i = 0; i < n; ++i) ASSERT_EQ(items.insert("m" + std::to_string(i)), i + 1);
  EXPECT_GE(items.capacity(), static_cast<uint32_t>(n / 0.6f));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(items.find("m" + std::to_string(i)), i + 1);
    ASSERT_EQ(*items.keyOf(i + 1), "m" + std::to_string(i));
  }
}

TEST(ItemHash, CollidingNamesProbeAndWrap) {
  // "\x0d" and "\x00\x01" hash alike (13 == 0 + 1 * 13); with capacity 16 the home slot 13 is
  // shared, and further colliding names wrap past the last slot to slot 0.
  KAVFItemHash items(16, 0.9f);
  const std::string a("\x0d", 1), b("\x00\x01", 2), c("\x0d\x00", 2), d("\x0d\x00\x00", 3);
  EXPECT_EQ(KAVFItemHash::hash(a), KAVFItemHash::hash(b));
  EXPECT_EQ(items.insert(a), 1);
  EXPECT_EQ(items.insert(b), 2);
  EXPECT_EQ(items.insert(c), 3);
  EXPECT_EQ(items.insert(d), 4);
  EXPECT_EQ(items.find(a), 1);
  EXPECT_EQ(items.find(b), 2);
  EXPECT_EQ(items.find(c), 3);
  EXPECT_EQ(items.find(d), 4);
  EXPECT_EQ(items.find(std::string("\x0d\x00\x00\x00", 4)), -1);
}
