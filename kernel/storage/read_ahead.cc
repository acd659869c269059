/*
 * Runs a producer thread that fills record blocks from the source while the reader consumes
 * earlier ones. Block indices move between two queues under one mutex: fill takes a free block,
 * fills it and queues it as filled, and advance hands the reader's block back to free_ and waits
 * for the next filled one. The block marked last carries the source's failure and captured
 * messages, which end() delivers on the reader's thread. The destructor sets stop_ and joins, so a
 * reader that stops early ends the thread at destruction.
 */
#include "storage/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "kavf_exception.h"
#include "message_stream.h"
#include "storage/arena.h"

ReadAhead::ReadAhead(RecordSource& source, size_t recLen, size_t blockBytes, int blocks)
    : source_(source),
      recLen_(recLen),
      capacity_(std::max<size_t>(blockBytes / std::max<size_t>(recLen, 1), 1)) {
  // At least two blocks, so the thread can fill one while the reader holds another.
  blocks_.resize(static_cast<size_t>(std::max(blocks, 2)));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i].data.reset(new char[capacity_ * recLen]);
    free_.push_back(static_cast<int>(i));
  }
  Arena* arena = Arena::threadArena();
  // Started only after every block is queued in free_, and run in the constructing thread's arena.
  thread_ = std::thread([this, arena] {
    Arena::Scope scope(arena);
    fill();
  });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::fill() {
  std::ostringstream messages;
  varsift::ThreadMessageStream toMessages(&messages);
  for (bool last = false; !last;) {
    int b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) return;
      b = free_.front();
      free_.pop_front();
    }
    Block& block = blocks_[static_cast<size_t>(b)];
    block.count = 0;
    std::exception_ptr failure;
    try {
      // A source that builds its records builds them in the block (nextInto).
      for (char* at = block.data.get(); block.count < capacity_; at += recLen_) {
        if (!source_.nextInto(at, recLen_)) {
          last = true;
          break;
        }
        ++block.count;
      }
    } catch (...) {
      failure = std::current_exception();
      last = true;
    }
    block.last = last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (last) {
        failure_ = std::move(failure);  // no reference left on this thread
        messages_ = messages.str();
      }
      filled_.push_back(b);
    }
    changed_.notify_all();
  }
}

bool ReadAhead::advance() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (current_ >= 0) {
    free_.push_back(current_);
    current_ = -1;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !filled_.empty(); });
  current_ = filled_.front();
  filled_.pop_front();
  pos_ = 0;
  ended_ = blocks_[static_cast<size_t>(current_)].last;
  // False only for an empty last block; next() then loops once more, finds nothing left and goes
  // to end().
  return !ended_ || blocks_[static_cast<size_t>(current_)].count > 0;
}

const char* ReadAhead::next() {
  for (;;) {
    if (current_ >= 0) {
      const Block& block = blocks_[static_cast<size_t>(current_)];
      if (pos_ < block.count) return block.data.get() + recLen_ * pos_++;
      // Every call after the last record comes here; end() delivers messages and failure only the
      // first time, then returns nullptr.
      if (ended_) return end();
    }
    advance();
  }
}

const char* ReadAhead::end() {
  // What the source wrote, then its failure, once: where the source itself would have.
  if (!messages_.empty()) varsift::messageStream() << std::exchange(messages_, std::string());
  if (std::exception_ptr failure = std::exchange(failure_, nullptr)) {
    try {
      std::rethrow_exception(failure);
    } catch (const KAVFException& e) {
      e.reinstate();
      throw;
    }
  }
  return nullptr;
}
