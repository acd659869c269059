/*
 * Keeps the names in number order in ivNames together with their hashes, while ivSlots maps each
 * open-addressed slot to one of those numbers.
 */
#include "item_hash.h"

namespace {

// Smallest power of two, from 2 up, that is at least n, capped at 2^31: 5 gives 8, and 0 or 1 give
// 2.
uint32_t roundUpToPowerOfTwo(uint32_t n) {
  uint32_t c = 2;
  while (c < n && c < (1u << 31)) c <<= 1;
  return c;
}

}  // namespace

KAVFItemHash::KAVFItemHash(uint32_t capacity, float loadFactor)
    : ivCapacity(roundUpToPowerOfTwo(capacity)),
      ivLoadFactor(loadFactor > 0.0f && loadFactor < 1.0f ? loadFactor : 0.6f),
      ivSlots(ivCapacity, 0) {}

uint32_t KAVFItemHash::hash(std::string_view name) {
  uint32_t h = 0;
  uint32_t power = 1;
  for (unsigned char c : name) {
    h += c * power;
    power *= 13;
  }
  return h;
}

uint32_t KAVFItemHash::probe(std::string_view name, uint32_t h) const {
  const uint32_t mask = ivCapacity - 1;
  uint32_t slot = h & mask;
  // The load factor keeps a slot free; the bound only guards against a full table.
  for (uint32_t tries = 0; tries < ivCapacity; ++tries) {
    int32_t number = ivSlots[slot];
    if (number == 0) return slot;
    // Comparing stored hashes first lets most collisions be settled without comparing strings.
    if (ivHashes[number - 1] == h && ivNames[number - 1] == name) return slot;
    slot = (slot + 1) & mask;
  }
  return ivCapacity;
}

int32_t KAVFItemHash::find(std::string_view name) const {
  uint32_t slot = probe(name, hash(name));
  if (slot == ivCapacity || ivSlots[slot] == 0) return -1;
  return ivSlots[slot];
}

int32_t KAVFItemHash::insert(std::string_view name) {
  // Growth is checked before the lookup, so inserting a name already held can still double the
  // table. With capacity 4 and load factor 0.6, an insertion made while three names are held finds
  // 3 / 4 >= 0.6 and grows the table to 8.
  if (static_cast<float>(ivNames.size()) / static_cast<float>(ivCapacity) >= ivLoadFactor) grow();
  const uint32_t h = hash(name);
  uint32_t slot = probe(name, h);
  if (ivSlots[slot] != 0) return ivSlots[slot];
  ivNames.emplace_back(name);
  ivHashes.push_back(h);
  int32_t number = static_cast<int32_t>(ivNames.size());
  ivSlots[slot] = number;
  return number;
}

const std::string* KAVFItemHash::keyOf(int32_t number) const {
  if (number < 1 || number > count()) return nullptr;
  return &ivNames[number - 1];
}

void KAVFItemHash::grow() {
  ivCapacity *= 2;
  ivSlots.assign(ivCapacity, 0);
  const uint32_t mask = ivCapacity - 1;
  // Re-insert in number order: every name lands at its new home slot or the first free one
  // after it, with its number unchanged.
  for (size_t i = 0; i < ivNames.size(); ++i) {
    // Names are distinct and their hashes are stored, so each name takes the first free slot from
    // its home without any string comparison.
    uint32_t slot = ivHashes[i] & mask;
    while (ivSlots[slot] != 0) slot = (slot + 1) & mask;
    ivSlots[slot] = static_cast<int32_t>(i + 1);
  }
}
