/*
 * Copies appended records into one block owned by the caller. handOver queues a full block on
 * filled_ and takes one from free_. A background thread runs drain: it takes filled blocks in
 * order, appends each to the writer, flushes after the last, and returns blocks to free_. A write
 * failure is stored with the messages the writer produced and raised on the caller's thread. close
 * hands over the last block, waits for done_, then joins the thread.
 */
#include "storage/write_behind.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "kavf_exception.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/arena.h"

WriteBehind::WriteBehind(CodedRecordWriter& writer, size_t recLen, size_t blockBytes, int blocks)
    : writer_(writer),
      recLen_(recLen),
      capacity_(std::max<size_t>(blockBytes / std::max<size_t>(recLen, 1), 1) * recLen) {
  // At least two blocks, so the caller can fill one while the thread writes another.
  blocks_.resize(static_cast<size_t>(std::max(blocks, 2)));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i].data.reset(new char[capacity_]);
    free_.push_back(static_cast<int>(i));
  }
  current_ = free_.front();
  free_.pop_front();
  // The caller's arena is captured here and installed on the new thread through the scope.
  Arena* arena = Arena::threadArena();
  thread_ = std::thread([this, arena] {
    Arena::Scope scope(arena);
    drain();
  });
}

WriteBehind::~WriteBehind() {
  // After close has joined the thread, there is nothing left to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::drain() {
  std::ostringstream messages;
  varsift::ThreadMessageStream toMessages(&messages);
  for (bool end = false; !end;) {
    int b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // stop_ is tested before the queue, so destruction abandons blocks still waiting to be
      // written.
      changed_.wait(lock, [&] { return stop_ || !filled_.empty(); });
      if (stop_) return;
      b = filled_.front();
      filled_.pop_front();
    }
    // Read without the lock: the caller does not touch a queued block until it is back on free_.
    const Block& block = blocks_[static_cast<size_t>(b)];
    std::exception_ptr failure;
    try {
      if (block.used > 0) writer_.append(block.data.get(), block.used);
      if (block.last) writer_.flush();
    } catch (...) {
      failure = std::current_exception();
    }
    // The thread ends after the last block or at its first failure; blocks queued after a failure
    // are never written.
    end = block.last || failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure) {
        failure_ = std::move(failure);  // no reference left on this thread
        messages_ = messages.str();
        failed_ = true;
      }
      done_ = end;
      free_.push_back(b);
    }
    changed_.notify_all();
  }
}

void WriteBehind::appendSlow(const char* data, size_t n) {
  if (failed_) raiseFailure();
  if (closed_) KAVFException::raise(msg::kInternal, "WriteBehind: append after close");
  if (n % recLen_ != 0) {
    KAVFException::raise(msg::kInternal, "CodedRecords: append of a part of a record");
  }
  while (n > 0) {
    // Splits data across blocks; e.g. with capacity 48 and 32 used, 80 bytes go as 16, then 48 in
    // a new block, then 16.
    if (used_ == capacity_) handOver(false);
    const size_t part = std::min(n, capacity_ - used_);
    std::memcpy(blocks_[static_cast<size_t>(current_)].data.get() + used_, data, part);
    used_ += part;
    data += part;
    n -= part;
  }
}

void WriteBehind::handOver(bool last) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Block& block = blocks_[static_cast<size_t>(current_)];
    block.used = used_;
    block.last = last;
    filled_.push_back(current_);
    current_ = -1;
    used_ = 0;
    changed_.notify_all();
    if (last) return;
    // Also wakes on failure, so the caller is not left waiting for a block the stopped thread will
    // never return.
    changed_.wait(lock, [&] { return !free_.empty() || failed_; });
    if (!failed_) {
      current_ = free_.front();
      free_.pop_front();
      return;
    }
  }
  // Raised outside the lock because raiseFailure takes mutex_ itself.
  raiseFailure();
}

void WriteBehind::close() {
  if (failed_) raiseFailure();
  if (closed_) return;
  closed_ = true;
  handOver(true);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // done_ is set on failure too, so this wait always ends once the thread stops.
    changed_.wait(lock, [&] { return done_; });
  }
  thread_.join();
  if (failed_) raiseFailure();
  // Every block is free again: a later append takes the slow way and is refused there.
  current_ = free_.front();
  capacity_ = 0;
}

void WriteBehind::raiseFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored failure is copied, not moved, so every later append or close raises it again,
    // while the messages are emptied and so written only once.
    failure = failure_;
    // What the writer wrote, then its failure: where the writer itself would have.
    if (!messages_.empty()) varsift::messageStream() << std::exchange(messages_, std::string());
  }
  try {
    std::rethrow_exception(failure);
  } catch (const KAVFException& e) {
    // Callers read KAVFException::getId() after catching, so the exception's record is reinstated
    // on this thread before the same object is rethrown.
    e.reinstate();
    throw;
  }
}
