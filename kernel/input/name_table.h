// NameTable: the member keys of one dimension, each mapped to its member number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Open addressing with linear probing over a power-of-two table (16384 slots at first). The hash
// of a key c[0..n) is the sum of (signed 8-bit c[i]) * 13^i in unsigned 32-bit arithmetic; the
// home slot is hash & (size - 1). Before every insert (a lookup that adds the key when it is
// missing) the table doubles when count / size is above 0.6. Numbers are handed out from 1 in order
// of first insertion and never change. Keys are compared by length and bytes, so they may hold any
// byte, zero included.
//
// All keys share one character block; a slot holds only a number, so a table costs about
// 16 bytes per key plus the characters.
class NameTable {
 public:
  static constexpr uint32_t kInitialSize = 16384;

  NameTable();

  // Number of the key, inserting it as the next number when it is new. *isNew (when given)
  // tells whether it was inserted.
  uint32_t insert(std::string_view key, bool* isNew = nullptr);
  // Number of the key, or 0 when it is not in the table. Never changes the table.
  uint32_t find(std::string_view key) const;

  // Number of keys; they are numbered 1 .. count().
  uint32_t count() const { return static_cast<uint32_t>(starts_.size() - 1); }
  // The key of a number in 1 .. count().
  std::string_view key(uint32_t number) const {
    return {chars_.data() + starts_[number - 1], starts_[number] - starts_[number - 1]};
  }
  // Current number of slots.
  size_t size() const { return slots_.size(); }
  // Bytes held by the table (statistics only).
  size_t memoryBytes() const;

  static uint32_t hash(std::string_view key) {
    uint32_t h = 0, power = 1;
    for (char c : key) {
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) * power;
      power *= 13;
    }
    return h;
  }

 private:
  void growIfNeeded();
  // Slot of the key, or of the empty slot where it belongs.
  size_t probe(std::string_view key, uint32_t h) const;

  std::vector<uint32_t> slots_;   // member number, 0 = empty
  std::vector<uint32_t> hashes_;  // hash of each number's key (index 0 unused)
  std::vector<uint64_t> starts_;  // key of number n is chars_[starts_[n-1], starts_[n])
  std::vector<char> chars_;
};
