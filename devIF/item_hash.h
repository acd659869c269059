// KAVFItemHash: the dictionary that gives every member and dimension name of a run its item
// number, the only member key that passes between the driver and the kernel.
//
// Numbers start at 1 and follow the order of first insertion; they never change while the
// dictionary lives. The table is open-addressed with linear probing: the hash of a name of n
// bytes is the sum of byte[i] * 13^i (unsigned bytes, modulo 2^32), the home slot is the hash
// masked by capacity - 1, and a collision tries the next slot, wrapping at the end. The table
// doubles when count / capacity has reached the load factor at the start of an insertion.
#ifndef VARSIFT_DEVIF_ITEM_HASH_H_
#define VARSIFT_DEVIF_ITEM_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class KAVFItemHash {
 public:
  // The capacity is rounded up to a power of two (at least 2); a load factor outside (0, 1)
  // becomes 0.6.
  explicit KAVFItemHash(uint32_t capacity = 16384, float loadFactor = 0.6f);

  KAVFItemHash(const KAVFItemHash&) = delete;
  KAVFItemHash& operator=(const KAVFItemHash&) = delete;

  // The number of the name, which is added with the next number when it is not held yet.
  int32_t insert(std::string_view name);
  // The number of the name, or -1.
  int32_t find(std::string_view name) const;
  // The name that has the number, or nullptr for a number not handed out.
  const std::string* keyOf(int32_t number) const;

  // Names held; also the last number handed out.
  int32_t count() const { return static_cast<int32_t>(ivNames.size()); }
  uint32_t capacity() const { return ivCapacity; }

  static uint32_t hash(std::string_view name);

 private:
  // Slot holding the name, or the empty slot where it belongs.
  uint32_t probe(std::string_view name, uint32_t h) const;
  void grow();

  uint32_t ivCapacity;
  float ivLoadFactor;
  // Per slot: the item number held there, 0 for an empty slot.
  std::vector<int32_t> ivSlots;
  // Per item number - 1: the name and its hash.
  std::vector<std::string> ivNames;
  std::vector<uint32_t> ivHashes;
};

#endif  // VARSIFT_DEVIF_ITEM_HASH_H_
