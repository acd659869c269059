// Raw memory for record arrays: page-backed blocks and the process-wide memory arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A block of memory whose pages are only committed when first touched, so that a sort with a
// large budget and a small input stays small. Large blocks are mapped anonymously and returned
// to the system when released. Allocation failure raises KAVFException 8217.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  explicit MemoryBlock(size_t bytes);
  ~MemoryBlock();
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  void reset();
  // Returns the committed pages of a mapped block to the system; the contents become zero.
  void decommit();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// One block per process from which the memory of in-memory record arrays is cut, one piece
// after another. It is created on request (the first Sorter that asks for it) and lives until
// the process ends. Pieces are handed back with release(); when the last piece still out is
// released the arena starts again at its beginning.
class Arena {
 public:
  // Creates the arena with the given size unless it exists already. Returns it.
  static Arena& create(size_t bytes);
  // Makes sure the arena holds at least `bytes`: creates it, or replaces a smaller one while no
  // piece is out. Returns it.
  static Arena& reserve(size_t bytes);
  // The arena, or nullptr when none was created.
  static Arena* get();
  // Drops the arena (tests only; no piece may be out).
  static void destroyForTest();

  // A piece of `bytes` bytes (8-byte aligned), or nullptr when it does not fit.
  char* allocate(size_t bytes);
  // Hands a piece back.
  void release(char* piece);
  // Returns the pages of the arena to the system while no piece is out (they are committed
  // again, zeroed, when next used). False when a piece is out.
  bool trim();

  size_t size() const { return block_.size(); }
  size_t used() const { return used_; }
  int outstanding() const { return outstanding_; }

 private:
  // Rounded up to whole 8-byte units, so that a piece of the full size still fits once aligned.
  explicit Arena(size_t bytes) : block_((bytes + 7) & ~size_t{7}) {}
  MemoryBlock block_;
  size_t used_ = 0;
  int outstanding_ = 0;
};

// Memory for one array: from the arena when one exists and has room, otherwise its own block.
class ArrayMemory {
 public:
  ArrayMemory() = default;
  explicit ArrayMemory(size_t bytes);
  ~ArrayMemory() { reset(); }
  ArrayMemory(const ArrayMemory&) = delete;
  ArrayMemory& operator=(const ArrayMemory&) = delete;

  char* data() const { return data_; }
  void reset();

 private:
  char* data_ = nullptr;
  bool fromArena_ = false;
  MemoryBlock own_;
};
