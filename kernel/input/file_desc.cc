#include "input/file_desc.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "input/par_word.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "message_stream.h"
#include "varsift_io.h"

namespace {

[[noreturn]] void invalidField(const std::string& name) {
  varsift::messageStream() << "Field::Field These parameters (" << name << ") are not valid"
                           << '\n';
  KAVFException::raise(8219, name);
}

// Reads one integer of a field description; anything else makes the description invalid.
int64_t fieldInt(std::istream& in, const std::string& name) {
  std::string word;
  if (!par::readWord(in, word, "Field::Field")) invalidField(name);
  std::optional<int64_t> v = par::toInt(word);
  if (!v) invalidField(name);
  return *v;
}

constexpr size_t kReadBlock = size_t{1} << 20;

}  // namespace

Field::Field(std::istream& in) {
  if (!par::readWord(in, name_, "Field::Field")) invalidField(name_);
  int64_t numSegments = fieldInt(in, name_);
  if (numSegments < 0) invalidField(name_);
  // Segments are read one by one, so a huge count in a short file fails on the missing ones
  // instead of allocating them first.
  for (int64_t i = 0; i < numSegments; ++i) {
    int64_t first = fieldInt(in, name_);
    int64_t last = fieldInt(in, name_);
    if (first < 1 || first > kMaxRecLen || last < first - 1 || last > kMaxRecLen) {
      invalidField(name_);
    }
    segments_.push_back({static_cast<int32_t>(first - 1), static_cast<int32_t>(last - first + 1)});
  }
  finish();
}

Field::Field(std::string name, std::vector<Segment> segments)
    : name_(std::move(name)), segments_(std::move(segments)) {
  finish();
}

void Field::finish() {
  int64_t total = 0, end = 0;
  for (const Segment& s : segments_) {
    total += s.length;
    end = std::max<int64_t>(end, int64_t{s.start} + s.length);
  }
  if (total > kMaxRecLen) invalidField(name_);
  total_ = static_cast<int32_t>(total);
  end_ = static_cast<int32_t>(end);
}

FileDesc::FileDesc(std::istream& in) {
  if (!par::readPathLine(in, path_)) KAVFException::raise(8218, "file path");
  par::requireWord(in, "RecLen");
  recLen_ = static_cast<int32_t>(par::readIntIn(in, "RecLen", 1, kMaxRecLen));
  par::requireWord(in, "NumFields");
  int64_t numFields = par::readIntIn(in, "NumFields", 0, kMaxRecLen);
  for (int64_t i = 0; i < numFields; ++i) fields_.emplace_back(in);
  check();
}

FileDesc::FileDesc(std::string path, int32_t recLen, std::vector<Field> fields)
    : path_(std::move(path)), recLen_(recLen), fields_(std::move(fields)) {
  check();
}

void FileDesc::check() const {
  if (recLen_ < 1 || recLen_ > kMaxRecLen) {
    KAVFException::raise(8200, "FileDesc::FileDesc RecLen out of range");
  }
  // A field must lie inside the record it is cut from.
  for (const Field& f : fields_) {
    if (f.endColumn() > recLen_) invalidField(f.name());
  }
}

DataFileScan::DataFileScan(const FileDesc& desc) : desc_(desc), stride_(desc.recLen()) {
  const int32_t recLen = desc.recLen();
  record_.assign(static_cast<size_t>(recLen) + 1, '\0');
  size_t space = 0;
  for (int i = 0; i < desc.numFields(); ++i) space += desc.field(i).totalLength() + 1;
  valueSpace_.assign(space, '\0');
  char* p = valueSpace_.data();
  for (int i = 0; i < desc.numFields(); ++i) {
    values_.push_back(p);
    p += desc.field(i).totalLength() + 1;
  }

  const std::string& name = desc.path();
  std::ostream& out = varsift::messageStream();
  if (name.empty()) {
    out << "DataFileScan::DataFileScan No data file specified" << '\n';
    KAVFException::raise(8222);
  }
  fd_ = KAVFFile::open(name.c_str(), KAVF_IN | KAVF_BINARY);
  if (fd_ < 0) {
    out << "DataFileScan::DataFileScan Cannot read data file " << name << '\n';
    KAVFException::raise(8221, name);
  }
  // A file of fewer than 6 bytes is empty.
  char probe;
  if (::pread(fd_, &probe, 1, 5) != 1) {
    KAVFFile::close(fd_);
    fd_ = -1;
    out << "DataFileScan::DataFileScan The data file (" << name << ") is empty" << '\n';
    KAVFException::raise(8223, name);
  }
  size_t block = std::max(kReadBlock / stride_, size_t{1}) * stride_;
  buf_.resize(block + stride_);
  detectStride();
}

DataFileScan::~DataFileScan() {
  if (fd_ >= 0) KAVFFile::close(fd_);
}

void DataFileScan::detectStride() {
  // Records written with a one-byte "\n" line end are one byte shorter than RecLen, which
  // counts "\r\n". A CR LF record has "\r" at RecLen - 2; a LF record has "\n" there.
  const size_t recLen = desc_.recLen();
  if (recLen < 2) return;
  size_t avail = fill(recLen - 1);
  if (avail < recLen - 1) return;
  const char* r = buf_.data() + pos_;
  if (r[recLen - 2] == '\n' && (recLen < 3 || r[recLen - 3] != '\r')) stride_ = recLen - 1;
}

void DataFileScan::failRead() {
  varsift::messageStream() << "DataFileScan::next Cannot read data file " << desc_.path() << '\n';
  KAVFException::raise(8221, desc_.path());
}

size_t DataFileScan::fill(size_t want) {
  if (end_ - pos_ >= want || eof_) return end_ - pos_;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < want && !eof_) {
    ptrdiff_t n = varsift::io::readSome(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) failRead();
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
  return end_ - pos_;
}

const char* const* DataFileScan::next(int* count) {
  const size_t recLen = desc_.recLen();
  size_t avail = fill(stride_);
  const char* rec;
  if (avail >= stride_) {
    rec = buf_.data() + pos_;
    pos_ += stride_;
    if (stride_ != recLen) {
      // A "\n" record: give it the "\r\n" end its RecLen counts.
      std::memcpy(record_.data(), rec, recLen - 2);
      record_[recLen - 2] = '\r';
      record_[recLen - 1] = '\n';
      rec = record_.data();
    }
  } else {
    if (avail == 0) return nullptr;
    const char* tail = buf_.data() + pos_;
    pos_ = end_;
    // The last record may lack its line end; then it is complete all the same. Blanks and
    // line ends after the last record are no record.
    const size_t content = recLen >= 2 ? recLen - 2 : recLen;
    size_t core = avail;
    while (core > 0 && (tail[core - 1] == '\r' || tail[core - 1] == '\n')) --core;
    if (std::all_of(tail, tail + core, [](char c) { return c == ' '; })) return nullptr;
    if (core != content) {
      std::string text = "DataFileScan::next Incomplete record at the end of " + desc_.path();
      varsift::messageStream() << text << '\n';
      KAVFException::raise(8200, text);
    }
    std::memcpy(record_.data(), tail, content);
    if (recLen >= 2) {
      record_[recLen - 2] = '\r';
      record_[recLen - 1] = '\n';
    }
    rec = record_.data();
  }
  for (int i = 0; i < numFields(); ++i) desc_.field(i).copy(rec, values_[i]);
  ++records_;
  *count = numFields();
  return values_.data();
}
