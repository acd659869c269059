/*
 * Implements the linear-probing table. insert grows the slots first and then probes from the key's
 * home slot, while find only probes. A new key's bytes are appended to the shared character block,
 * and its end offset is pushed onto starts_, so number n's key lies between starts_[n-1] and
 * starts_[n]. hashes_ keeps each number's hash, so growth can re-place every number without
 * hashing its key again.
 */
#include "input/name_table.h"

#include <cstring>

// The single 0 in hashes_ and starts_ fills index 0, so count() begins at 0 and key 1 begins at
// character offset 0.
NameTable::NameTable() : slots_(kInitialSize, 0), hashes_(1, 0), starts_(1, 0) {}

void NameTable::growIfNeeded() {
  // count / size > 0.6, in integers.
  if (uint64_t{count()} * 5 <= uint64_t{slots_.size()} * 3) return;
  // Doubling keeps the size a power of two, which the masks rely on. Example: with 16384 slots,
  // 9830 keys give 49150 <= 49152 and the table stays, while 9831 keys give 49155 and it grows to
  // 32768.
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t n = 1; n <= count(); ++n) {
    size_t i = hashes_[n] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = n;
  }
  slots_.swap(slots);
}

size_t NameTable::probe(std::string_view key, uint32_t h) const {
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;;) {
    uint32_t n = slots_[i];
    if (n == 0) return i;
    if (hashes_[n] == h) {
      uint64_t start = starts_[n - 1];
      if (starts_[n] - start == key.size() &&
          (key.empty() || std::memcmp(chars_.data() + start, key.data(), key.size()) == 0)) {
        return i;
      }
    }
    i = (i + 1) & mask;
  }
}

uint32_t NameTable::insert(std::string_view key, bool* isNew) {
  growIfNeeded();
  uint32_t h = hash(key);
  size_t i = probe(key, h);
  if (slots_[i] != 0) {
    if (isNew) *isNew = false;
    return slots_[i];
  }
  uint32_t n = count() + 1;
  chars_.insert(chars_.end(), key.begin(), key.end());
  starts_.push_back(chars_.size());
  hashes_.push_back(h);
  slots_[i] = n;
  if (isNew) *isNew = true;
  return n;
}

uint32_t NameTable::find(std::string_view key) const {
  return slots_[probe(key, hash(key))];
}

size_t NameTable::memoryBytes() const {
  return slots_.capacity() * sizeof(uint32_t) + hashes_.capacity() * sizeof(uint32_t) +
         starts_.capacity() * sizeof(uint64_t) + chars_.capacity();
}
