// Compact files of fixed-length records: a record of `keyWords` 4-byte key words followed by
// the rest (values, as 4-byte words and any trailing bytes) is stored against the record before
// it in the file.
//
// Each stored record starts with a mask, one bit per whole word of the record (low bit first),
// set where the word differs from the same word of the previous record (all zero before the
// first record). The changed key words follow: the first one as the zig-zag varint of its
// difference from the previous record's word (small in a file written in key order), the
// others as the varint of the word taken as unsigned (member numbers need as many bytes as
// their size). Then the changed value words, 4 bytes each as they are, and the trailing bytes
// of the record as they are. So equal leading key words cost one bit each, a member number
// below 128 one byte, below 16384 two, and a repeated value (a count of 1, a weight) one bit.
//
// Records decode to the very bytes written, in any order they were written in; the order only
// decides how small the file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/record_file.h"

// Shape of the records of a coded file.
struct CodedShape {
  CodedShape(size_t keyWords, size_t recLen);
  size_t keyWords;
  size_t recLen;
  size_t words;      // whole words of a record (key words first)
  size_t maskBytes;  // one bit per word
  size_t most;       // the most bytes one stored record takes
  size_t maxStored() const { return most; }
};

// Appends records to a descriptor it does not own through a RecordWriter (the same write seam
// and the same failure: `failLine` and KAVFException 8214).
class CodedRecordWriter {
 public:
  CodedRecordWriter(int fd, size_t keyWords, size_t recLen, size_t bufferBytes,
                    std::string failLine);

  // Appends n / recLen whole records (n a multiple of recLen).
  void append(const char* data, size_t n);
  void flush();
  // Bytes stored so far (flushed or not).
  int64_t bytesWritten() const { return out_.bytesWritten() + static_cast<int64_t>(used_); }
  int64_t records() const { return records_; }

 private:
  CodedShape shape_;
  RecordWriter out_;  // written in blocks straight from stored_
  std::vector<char> prev_;
  RawBuffer stored_;  // records coded since the last write
  size_t used_ = 0;
  int64_t records_ = 0;
};

// Reads the records of a coded file from byte 0. next() returns the next record (valid until
// the next call) or nullptr at the end; a file that ends inside a record, or holds bytes that
// no writer wrote, ends the records too and sets damage(). A read error writes `failParam` and
// `failName` as a line and raises KAVFException 8200 with them as parameters (failName only
// when it is not empty).
class CodedRecordReader {
 public:
  enum class Damage { kNone, kInKey, kInValues };

  CodedRecordReader(int fd, size_t keyWords, size_t recLen, size_t bufferBytes,
                    std::string failParam, std::string failName = "");

  const char* next() {
    // A whole record of the largest size lies in the buffer (so always but near the end of the
    // file): decoded without a bound check per field.
    if (end_ - pos_ >= shape_.maxStored() && damage_ == Damage::kNone) return decode<false>();
    return nextNearEnd();
  }
  // Where the first undecodable record broke off: in its mask or key words, or in its values.
  Damage damage() const { return damage_; }

 private:
  // next() where the buffer may hold less than a record of the largest size, or after damage.
  const char* nextNearEnd();
  // Reads until `want` bytes are buffered beyond pos_ or the file ends.
  void fill(size_t want);
  const char* fail(Damage d);
  // Decodes the record at pos_; kChecked: the buffer may end inside it.
  template <bool kChecked>
  const char* decode();

  CodedShape shape_;
  int fd_;
  RawBuffer buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t fileOffset_ = 0;
  bool eof_ = false;
  Damage damage_ = Damage::kNone;
  std::vector<char> rec_;
  std::string failParam_;
  std::string failName_;
};
