// Fixed-column record files: the column layout of a file (Field, FileDesc) as the parameter
// file describes it, and the record reader (DataFileScan) shared by hierarchy and data files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Largest record length accepted in a file description (bytes, line end included).
inline constexpr int32_t kMaxRecLen = 1 << 24;

// One field of a record: the concatenation of one or more column segments.
class Field {
 public:
  struct Segment {
    int32_t start;   // 0-based first column
    int32_t length;  // number of columns
  };

  // Reads "<name> <segment count> <first> <last> ..." (columns 1-based, inclusive). Fails with
  // id 8219 and the field name when the description is incomplete or not numeric.
  explicit Field(std::istream& in);
  Field(std::string name, std::vector<Segment> segments);

  const std::string& name() const { return name_; }
  int numSegments() const { return static_cast<int>(segments_.size()); }
  const Segment& segment(int i) const { return segments_[i]; }
  // Sum of the segment lengths: the length of the field's value.
  int32_t totalLength() const { return total_; }
  // One past the last column any segment reads (0 without segments).
  int32_t endColumn() const { return end_; }

  // Copies the field's value (totalLength() bytes, no terminator) out of a record.
  void copy(const char* record, char* out) const {
    for (const Segment& s : segments_) {
      std::memcpy(out, record + s.start, static_cast<size_t>(s.length));
      out += s.length;
    }
  }

 private:
  void finish();

  std::string name_;
  std::vector<Segment> segments_;
  int32_t total_ = 0;
  int32_t end_ = 0;
};

// The description of one fixed-length record file: its path, record length and fields.
class FileDesc {
 public:
  // Reads a description that follows a number in the parameter file: the rest of the current
  // line is skipped, the next whole line is the path (a trailing "\r" removed), then
  // "<label> <RecLen>", "<label> <NumFields>" and the field descriptions. Fails with 8218
  // (a number missing), 8219 (a field unreadable or outside the record) or 8200 (a record
  // length outside 1 .. kMaxRecLen, an over-long path).
  explicit FileDesc(std::istream& in);
  FileDesc(std::string path, int32_t recLen, std::vector<Field> fields);

  const std::string& path() const { return path_; }
  int32_t recLen() const { return recLen_; }
  int numFields() const { return static_cast<int>(fields_.size()); }
  const Field& field(int i) const { return fields_[i]; }

 private:
  void check() const;

  std::string path_;
  int32_t recLen_ = 0;
  std::vector<Field> fields_;
};

// Reads the records of a hierarchy or data file one at a time and cuts them into fields.
//
// Records are exactly RecLen bytes, line end included, read in binary mode. A file whose
// first record ends in a one-byte "\n" line end (RecLen - 1 bytes per record) is read with
// that stride instead. A final record that lacks only its line end is delivered; trailing
// line ends or blanks after the last record are ignored; any other incomplete final record
// fails with id 8200, so no data are dropped silently.
class DataFileScan {
 public:
  // Opens the file: 8222 without a path, 8221 when it cannot be opened, 8223 when it holds
  // fewer than 6 bytes. The description must outlive the scan.
  explicit DataFileScan(const FileDesc& desc);
  ~DataFileScan();
  DataFileScan(const DataFileScan&) = delete;
  DataFileScan& operator=(const DataFileScan&) = delete;

  // The next record's field values, or nullptr at the end. Value i is fieldLength(i) bytes
  // followed by a zero byte; the values stay valid until the next call. *count receives the
  // number of fields.
  const char* const* next(int* count);

  int numFields() const { return static_cast<int>(values_.size()); }
  size_t fieldLength(int i) const { return static_cast<size_t>(desc_.field(i).totalLength()); }
  std::string_view value(int i) const { return {values_[i], fieldLength(i)}; }
  const FileDesc& desc() const { return desc_; }
  // Records delivered so far.
  int64_t recordsRead() const { return records_; }

  // True when the text is empty or holds only blanks.
  static bool isBlank(std::string_view text) {
    for (char c : text) {
      if (c != ' ') return false;
    }
    return true;
  }

 private:
  // Makes at least `want` unread bytes available, fewer only at end of file; returns the
  // count available.
  size_t fill(size_t want);
  [[noreturn]] void failRead();
  void detectStride();

  const FileDesc& desc_;
  int fd_ = -1;
  size_t stride_;             // bytes per record in the file
  std::vector<char> buf_;     // read buffer
  size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
  bool eof_ = false;
  std::vector<char> record_;      // RecLen + 1 bytes, for records that need mending
  std::vector<char> valueSpace_;  // all value buffers, each followed by a zero byte
  std::vector<char*> values_;
  int64_t records_ = 0;
};
