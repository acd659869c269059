#include "storage/coded_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kavf_exception.h"
#include "message_ids.h"

namespace {

// A varint takes 7 bits a byte; a key word's difference (33 bits with its sign) at most 5.
constexpr size_t kMaxVarint = 5;

uint32_t loadWord(const char* p, size_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

uint8_t* putVarint(uint8_t* o, uint64_t v) {
  if (v < 1 << 14) {
    // One byte or two with no branch on which (see getVarint); a key word has room for five.
    const uint32_t two = v >= 0x80;
    o[0] = static_cast<uint8_t>((v & 0x7f) | (two << 7));
    o[1] = static_cast<uint8_t>(v >> 7);
    return o + 1 + two;
  }
  while (v >= 0x80) {
    *o++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<uint8_t>(v);
  return o;
}

// Reads a varint of at most kMaxVarint bytes from [p, e); false when it runs past e or is
// longer. kChecked false: the caller knows kMaxVarint bytes lie before e.
template <bool kChecked>
bool getVarint(const uint8_t*& p, const uint8_t* e, uint64_t* v) {
  if constexpr (!kChecked) {
    // One byte or two (member numbers below 16384, small differences) with no branch on which,
    // since which is close to a coin toss.
    const uint32_t b0 = p[0], b1 = p[1];
    if ((b0 & b1 & 0x80) == 0) {
      const uint32_t two = b0 >> 7;
      *v = (b0 & 0x7f) | ((b1 << 7) & (0u - two));
      p += 1 + two;
      return true;
    }
  }
  uint64_t r = 0;
  for (size_t i = 0; i < kMaxVarint; ++i) {
    if (kChecked && p >= e) return false;
    const uint8_t b = *p++;
    r |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      *v = r;
      return true;
    }
  }
  return false;
}

uint64_t zigzag(int64_t d) {
  return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}

int64_t unzigzag(uint64_t z) {
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

}  // namespace

CodedShape::CodedShape(size_t keyWords, size_t recLen)
    : keyWords(keyWords),
      recLen(recLen),
      words(recLen / 4),
      maskBytes((recLen / 4 + 7) / 8),
      most(maskBytes + kMaxVarint * keyWords + (recLen - 4 * std::min(keyWords, words))) {
  // Records of no bytes cannot be counted in a file.
  if (recLen == 0) KAVFException::raise(msg::kInternal, "CodedRecords: records of no length");
  if (4 * keyWords > recLen) {
    KAVFException::raise(msg::kInternal, "CodedRecords: key longer than the record");
  }
}

// ---- CodedRecordWriter ----

namespace {

// Stores `count` records of `shape` at o, which has room for them at their largest; `prev`
// holds the record before the first and is left holding the last. Returns the end of the bytes
// stored.
uint8_t* codeRecords(const CodedShape& shape, const char* data, size_t count, char* prev,
                     uint8_t* o) {
  // The shape in locals: stores through byte pointers would make the compiler reload it.
  const size_t keyWords = shape.keyWords, words = shape.words, maskBytes = shape.maskBytes;
  const size_t recLen = shape.recLen, tail = recLen - 4 * words;
  for (const char* rec = data; rec != data + count * recLen; rec += recLen) {
    uint8_t* const start = o;
    o += maskBytes;
    bool first = true;
    // A mask byte at a time, kept in a register; a changed word is stored into the previous
    // record as it is coded, so that no copy of the whole record follows.
    for (size_t byte = 0, i = 0; byte < maskBytes; ++byte) {
      unsigned bits = 0;
      for (const size_t end = std::min(words, i + 8); i < end; ++i) {
        const uint32_t cur = loadWord(rec, i);
        if (cur == loadWord(prev, i)) continue;
        bits |= 1u << (i % 8);
        if (i >= keyWords) {
          std::memcpy(o, &cur, 4);
          o += 4;
        } else if (first) {
          o = putVarint(
              o, zigzag(static_cast<int64_t>(cur) - static_cast<int64_t>(loadWord(prev, i))));
          first = false;
        } else {
          o = putVarint(o, cur);
        }
        std::memcpy(prev + 4 * i, &cur, 4);
      }
      start[byte] = static_cast<uint8_t>(bits);
    }
    if (tail > 0) {
      std::memcpy(o, rec + 4 * words, tail);
      o += tail;
    }
  }
  return o;
}

}  // namespace

CodedRecordWriter::CodedRecordWriter(int fd, size_t keyWords, size_t recLen, size_t bufferBytes,
                                     std::string failLine)
    : shape_(keyWords, recLen),
      out_(fd, 1, std::move(failLine)),
      prev_(recLen, 0),
      stored_(std::max(bufferBytes, 2 * shape_.maxStored())) {}

void CodedRecordWriter::append(const char* data, size_t n) {
  if (n % shape_.recLen != 0) {
    KAVFException::raise(msg::kInternal, "CodedRecords: append of a part of a record");
  }
  const size_t most = shape_.maxStored();
  for (size_t left = n / shape_.recLen; left > 0;) {
    if (stored_.size() - used_ < most) flush();
    // As many records as surely fit in the room left, coded in one run.
    const size_t room = stored_.size() - used_;
    const size_t run = room >= left * most ? left : room / most;
    uint8_t* const at = reinterpret_cast<uint8_t*>(stored_.data()) + used_;
    used_ += static_cast<size_t>(codeRecords(shape_, data, run, prev_.data(), at) - at);
    records_ += static_cast<int64_t>(run);
    data += run * shape_.recLen;
    left -= run;
  }
}

void CodedRecordWriter::flush() {
  const size_t n = used_;
  used_ = 0;
  out_.appendBlock(stored_.data(), n);
}

// ---- CodedRecordReader ----

CodedRecordReader::CodedRecordReader(int fd, size_t keyWords, size_t recLen, size_t bufferBytes,
                                     std::string failParam, std::string failName)
    : shape_(keyWords, recLen),
      fd_(fd),
      buffer_(std::max(bufferBytes, 2 * shape_.maxStored())),
      rec_(recLen, 0),
      failParam_(std::move(failParam)),
      failName_(std::move(failName)) {}

void CodedRecordReader::fill(size_t want) {
  const size_t rest = end_ - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
  pos_ = 0;
  end_ = rest;
  while (!eof_ && end_ < want) {
    size_t r = readAtOrRaise(fd_, buffer_.data() + end_, buffer_.size() - end_, fileOffset_,
                             failParam_, failName_);
    if (r == 0) eof_ = true;
    end_ += r;
    fileOffset_ += static_cast<int64_t>(r);
  }
}

const char* CodedRecordReader::fail(Damage d) {
  damage_ = d;
  return nullptr;
}

const char* CodedRecordReader::nextNearEnd() {
  if (damage_ != Damage::kNone) return nullptr;
  const size_t most = shape_.maxStored();
  if (end_ - pos_ < most && !eof_) fill(buffer_.size());
  if (pos_ == end_) return nullptr;
  return end_ - pos_ >= most ? decode<false>() : decode<true>();
}

template <bool kChecked>
const char* CodedRecordReader::decode() {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + pos_;
  const uint8_t* const e = reinterpret_cast<const uint8_t*>(buffer_.data()) + end_;
  const size_t maskBytes = shape_.maskBytes, keyWords = shape_.keyWords;
  if (kChecked && static_cast<size_t>(e - p) < maskBytes) return fail(Damage::kInKey);
  const uint8_t* mask = p;
  p += maskBytes;
  // Bits past the last word are never set.
  if (shape_.words % 8 != 0 && (mask[maskBytes - 1] >> (shape_.words % 8)) != 0) {
    return fail(Damage::kInKey);
  }
  char* rec = rec_.data();
  bool first = true;
  // Only the words whose bit is set, lowest first.
  for (size_t byte = 0; byte < maskBytes; ++byte) {
    for (unsigned bits = mask[byte]; bits != 0; bits &= bits - 1) {
      const size_t i = 8 * byte + static_cast<size_t>(__builtin_ctz(bits));
      if (i >= keyWords) {
        if (kChecked && e - p < 4) return fail(Damage::kInValues);
        std::memcpy(rec + 4 * i, p, 4);
        p += 4;
        continue;
      }
      uint64_t v;
      if (!getVarint<kChecked>(p, e, &v)) return fail(Damage::kInKey);
      int64_t w = static_cast<int64_t>(v);
      if (first) {
        w = static_cast<int64_t>(loadWord(rec, i)) + unzigzag(v);
        first = false;
      }
      if (w < 0 || w > static_cast<int64_t>(UINT32_MAX)) return fail(Damage::kInKey);
      const uint32_t u = static_cast<uint32_t>(w);
      std::memcpy(rec + 4 * i, &u, 4);
    }
  }
  if (const size_t tail = shape_.recLen - 4 * shape_.words; tail > 0) {
    if (kChecked && static_cast<size_t>(e - p) < tail) return fail(Damage::kInValues);
    std::memcpy(rec + 4 * shape_.words, p, tail);
    p += tail;
  }
  pos_ = static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(buffer_.data()));
  return rec;
}

// next() in the header decodes the records before the end of the buffer.
template const char* CodedRecordReader::decode<false>();
