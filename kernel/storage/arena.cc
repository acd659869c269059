/*
 * Hands out raw memory for arrays, either as standalone blocks or as pieces cut in turn from a
 * shared arena. A MemoryBlock maps large requests anonymously and takes small ones from the heap,
 * raising out-of-memory on failure. An Arena owns such a block, or borrows a piece of another
 * arena, and hands out pieces rounded to 8 bytes while counting how many are out. The process
 * arena sits in a static slot guarded by a mutex, and a thread-local pointer set by Arena::Scope
 * overrides it for one thread. ArrayMemory asks Arena::get() first and falls back to a block of
 * its own.
 */
#include "storage/arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <utility>

#include "kavf_exception.h"
#include "message_ids.h"
#include "message_stream.h"

namespace {
// Blocks from this size on are mapped; smaller ones come from the heap.
constexpr size_t kMapThreshold = 256 * 1024;

[[noreturn]] void outOfMemory() {
  varsift::messageStream() << "memory_err:: A memory allocation error occurred " << std::endl;
  KAVFException::raise(msg::kOutOfMemory);
}

std::unique_ptr<Arena>& arenaSlot() {
  static std::unique_ptr<Arena> arena;
  return arena;
}

// The process arena is created and replaced under this lock.
std::mutex& slotMutex() {
  static std::mutex m;
  return m;
}

thread_local Arena* t_arena = nullptr;
}  // namespace

MemoryBlock::MemoryBlock(size_t bytes) : size_(bytes) {
  // A zero size leaves data_ null, so reset() frees nothing.
  if (bytes == 0) return;
  if (bytes >= kMapThreshold) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) outOfMemory();
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    data_ = static_cast<char*>(std::malloc(bytes));
    if (!data_) outOfMemory();
  }
}

MemoryBlock::~MemoryBlock() {
  reset();
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void MemoryBlock::reset() {
  if (data_) {
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void MemoryBlock::decommit() {
  // On a private anonymous mapping, pages read after this are zero-filled.
  if (mapped_ && data_) ::madvise(data_, size_, MADV_DONTNEED);
}

Arena::Scope::Scope(Arena* arena) : previous_(t_arena) {
  // Scopes on one thread must end in reverse order, since each restores the pointer it found.
  t_arena = arena;
}

Arena::Scope::~Scope() {
  t_arena = previous_;
}

Arena& Arena::create(size_t bytes) {
  // With a Scope arena active, `bytes` is ignored and the process slot is not touched.
  if (t_arena) return *t_arena;
  std::lock_guard<std::mutex> lock(slotMutex());
  auto& slot = arenaSlot();
  if (!slot) slot.reset(new Arena(bytes));
  return *slot;
}

Arena& Arena::reserve(size_t bytes) {
  std::lock_guard<std::mutex> lock(slotMutex());
  auto& slot = arenaSlot();
  // While pieces are out, a smaller arena is kept and returned as it is.
  if (slot && slot->size() < bytes && slot->outstanding() == 0) slot.reset();
  if (!slot) slot.reset(new Arena(bytes));
  return *slot;
}

Arena* Arena::get() {
  return t_arena ? t_arena : arenaSlot().get();
}

Arena* Arena::threadArena() {
  return t_arena;
}

void Arena::destroyForTest() {
  arenaSlot().reset();
}

char* Arena::allocate(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, 13 bytes take 16, so each piece starts at a multiple of 8 from base_.
  size_t need = (bytes + 7) & ~size_t{7};
  // used_ never exceeds size_, so this subtraction cannot wrap.
  if (need > size_ - used_) return nullptr;
  char* p = base_ + used_;
  used_ += need;
  ++outstanding_;
  return p;
}

void Arena::release(char* piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!piece || outstanding_ == 0) return;
  // Pieces are not freed one by one: the arena starts over once none is out, so that a piece
  // still in use is never handed out again.
  if (--outstanding_ == 0) used_ = 0;
}

ArenaShares::ArenaShares(size_t total, int count) : whole_(Arena::reserve(total)) {
  // For example, total 100 and count 3 give 33 bytes each, and 1 byte stays unused.
  const size_t each = count > 0 ? total / static_cast<size_t>(count) : 0;
  for (int i = 0; i < count; ++i) {
    char* piece = whole_.allocate(each);
    shares_.push_back(std::make_unique<Arena>(piece, piece ? each : 0));
  }
}

ArenaShares::~ArenaShares() {
  for (auto& a : shares_) {
    // Empty shares took no piece, so only real pieces lower the count.
    if (a->size() > 0) whole_.release(a->base());
  }
}

bool Arena::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ > 0) return false;
  used_ = 0;
  // Only a mapped block gives pages back; heap or borrowed memory keeps them.
  block_.decommit();
  return true;
}

ArrayMemory::ArrayMemory(size_t bytes) {
  if (Arena* arena = Arena::get()) {
    data_ = arena->allocate(bytes);
    if (data_) {
      arena_ = arena;
      return;
    }
  }
  own_ = MemoryBlock(bytes);
  data_ = own_.data();
}

void ArrayMemory::reset() {
  // arena_ is set only when the arena gave a non-null piece.
  if (arena_) arena_->release(data_);
  own_.reset();
  data_ = nullptr;
  arena_ = nullptr;
}
