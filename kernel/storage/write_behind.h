// Records coded and written behind the caller, on a thread of its own: while the caller works
// on the next records the thread stores the ones before them through a CodedRecordWriter, so
// that producing and writing the records overlap. The records are handed over in blocks and the
// writer sees them in the order they were appended, so the file holds the very bytes the writer
// alone would have written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/coded_records.h"

class WriteBehind {
 public:
  // The thread uses `writer` alone from now until close() returns; the writer must outlive
  // this object. `blocks` blocks of `blockBytes` each (at least one record of `recLen` bytes)
  // are the memory it holds beside the writer's own buffer. The thread works in the calling
  // thread's arena (Arena::Scope) and starts at once.
  WriteBehind(CodedRecordWriter& writer, size_t recLen, size_t blockBytes = kBlockBytes,
              int blocks = kBlocks);
  // Without close() the thread ends without writing what it was not done with yet: the file's
  // owner removes the file.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Appends n / recLen whole records. A failure of the thread's writes is raised here, on the
  // caller's thread, at the first append after it (what the writer wrote on the message stream
  // written there first), and again at every later append and at close().
  void append(const char* data, size_t n) {
    if (n > capacity_ - used_ || failed_.load(std::memory_order_relaxed)) {
      appendSlow(data, n);
      return;
    }
    std::memcpy(blocks_[static_cast<size_t>(current_)].data.get() + used_, data, n);
    used_ += n;
  }
  // Hands over the last records and waits until the thread has written and flushed them all;
  // then the writer is the caller's again. Raises the thread's failure.
  void close();

  // Memory held: at most a file buffer's worth (1 MB).
  static constexpr size_t kBlockBytes = 256 << 10;
  static constexpr int kBlocks = 4;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    bool last = false;  // the writer is flushed after it
  };

  void drain();
  void appendSlow(const char* data, size_t n);
  // Queues the current block; unless it is the last, waits for a free one to fill next.
  void handOver(bool last);
  // Raises the thread's failure on the caller's thread (its messages once).
  [[noreturn]] void raiseFailure();

  CodedRecordWriter& writer_;
  const size_t recLen_;
  size_t capacity_;  // bytes of whole records a block takes
  std::vector<Block> blocks_;
  int current_ = -1;  // the block being filled, the caller's
  size_t used_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_, filled_;
  bool stop_ = false;
  bool done_ = false;  // the thread wrote and flushed the last block, or failed
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  std::string messages_;  // what the writer wrote on the message stream before it failed
  bool closed_ = false;
  std::thread thread_;
};
