// A record source read ahead on a thread of its own: while the reader works on one block of
// records the thread fills the next ones from the source (file reads, projections, the merge of
// a sort), so that producing and consuming the records overlap. The records come out exactly as
// the source hands them out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/record_source.h"

class ReadAhead : public RecordSource {
 public:
  // `blocks` blocks of `blockBytes` each (at least one record) are the memory it holds. The
  // thread works in the calling thread's arena (Arena::Scope), starts at once and ends with
  // the object; the source must outlive it.
  ReadAhead(RecordSource& source, size_t recLen, size_t blockBytes = kBlockBytes,
            int blocks = kBlocks);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next record, valid until the next call; nullptr at the end. A failure of the source is
  // raised here, in the reader's thread (what it wrote on the message stream written there
  // first), when the reader reaches it.
  const char* next() override;

  // Memory held: at most a file buffer's worth (1 MB).
  static constexpr size_t kBlockBytes = 256 << 10;
  static constexpr int kBlocks = 4;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t count = 0;
    bool last = false;  // no block follows
  };

  void fill();
  // Hands the current block back and waits for the next filled one; false when it is the last
  // and empty.
  bool advance();
  // After the last record: the source's messages and failure.
  const char* end();

  RecordSource& source_;
  const size_t recLen_;
  size_t capacity_;  // records per block
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_, filled_;
  bool stop_ = false;
  std::exception_ptr failure_;  // set with the last block
  std::string messages_;        // what the source wrote on the message stream
  int current_ = -1;
  size_t pos_ = 0;
  bool ended_ = false;
  std::thread thread_;
};
