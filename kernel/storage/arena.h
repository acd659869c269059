// Raw memory for record arrays: page-backed blocks and the process-wide memory arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
//
// Threads that work side by side each get an arena of their own over a piece of the process
// arena (Arena::Scope): within the scope, get() and create() on that thread answer with it.
class Arena {
 public:
  // An arena over `bytes` of memory that belongs to someone else (a piece of another arena).
  Arena(char* memory, size_t bytes) : base_(memory), size_(bytes) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Makes `arena` the calling thread's arena while the scope lives.
  class Scope {
   public:
    explicit Scope(Arena* arena);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Arena* previous_;
  };

  // Creates the arena with the given size unless it exists already. Returns it.
  static Arena& create(size_t bytes);
  // Makes sure the process arena holds at least `bytes`: creates it, or replaces a smaller one
  // while no piece is out. Returns it.
  static Arena& reserve(size_t bytes);
  // The calling thread's arena, else the process arena; nullptr when none was created.
  static Arena* get();
  // The calling thread's own arena (Scope), nullptr when it has none.
  static Arena* threadArena();
  // Drops the arena (tests only; no piece may be out).
  static void destroyForTest();

  // A piece of `bytes` bytes (8-byte aligned), or nullptr when it does not fit. Pieces are
  // taken and handed back under a lock: the sorts of threads that read ahead share the arena.
  char* allocate(size_t bytes);
  // Hands a piece back.
  void release(char* piece);
  // Returns the pages of the arena to the system while no piece is out (they are committed
  // again, zeroed, when next used). False when a piece is out.
  bool trim();

  char* base() const { return base_; }
  size_t size() const { return size_; }
  size_t used() const { return used_; }
  int outstanding() const { return outstanding_; }

 private:
  // Rounded up to whole 8-byte units, so that a piece of the full size still fits once aligned.
  explicit Arena(size_t bytes)
      : block_((bytes + 7) & ~size_t{7}), base_(block_.data()), size_(block_.size()) {}
  MemoryBlock block_;  // empty for an arena over borrowed memory
  char* base_;
  size_t size_;
  size_t used_ = 0;
  int outstanding_ = 0;
  std::mutex mutex_;
};

// Even shares of the process arena for threads that work side by side: share(i) is an arena
// over the i-th of `count` pieces of total / count bytes (an empty one when the process arena,
// made to hold at least `total`, had no room left for it). The pieces go back when it ends.
class ArenaShares {
 public:
  ArenaShares(size_t total, int count);
  ~ArenaShares();
  ArenaShares(const ArenaShares&) = delete;
  ArenaShares& operator=(const ArenaShares&) = delete;

  Arena* share(int i) const { return shares_[static_cast<size_t>(i)].get(); }

 private:
  Arena& whole_;
  std::vector<std::unique_ptr<Arena>> shares_;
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
  Arena* arena_ = nullptr;  // the arena the memory came from
  MemoryBlock own_;
};
