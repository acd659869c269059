// The input scan: data records in input order (DbIter), sorted once into a temporary file of
// cell records and read back as often as the analysis needs (DataCursor, FileIterNode).
//
// A cell record is one 32-bit member number per dimension, in parameter-file order, followed by
// the 32-bit float value: 4 * n + 4 bytes, little-endian, back to back in the sorted file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/cube.h"
#include "input/file_desc.h"
#include "input/par_file.h"
#include "storage/comparator.h"
#include "storage/record_file.h"
#include "storage/sorter.h"
#include "storage/str_array.h"

// Bytes of a cell record for n dimensions.
inline size_t cellRecordLength(int numDims) {
  return 4 * static_cast<size_t>(numDims) + 4;
}

// Memory budget of the input sort.
inline constexpr int64_t kInputSortBudget = 16777216;

// Reads the data of a parameter file in input order and converts each accepted record into a
// cell record.
//
// Text mode: the data files one after another. Field d of a record is looked up in dimension
// d's name table; in a dimension whose first hierarchy has a file the key must have a node
// there (otherwise the two lines "Error: Found unknown item in data: "<field>"" and "Reason:
// Check the recordlength in the parameter file." go to the kernel output stream and the scan
// fails with id 8224); in a dimension without a hierarchy file a new key becomes a new member.
// Field n, when the file has it, is the value as decimal text (leading white space skipped,
// text that is no number reads as 0); without it the value is 1. A value the kernel cannot
// hold (not finite, or beyond the float range) fails the scan with id 8200, naming the record,
// the value and the file.
// Binary mode ("binaryData"): records are read raw from the binary record file; a value that
// is not finite fails in the same way. In a record the constraints accept, a member number
// below 1, or one without a node in a first hierarchy that has a file, fails the scan with id
// 8224 and the file name and the record's number (from 1) as parameters.
// Records that fail the constraints are dropped. With MaxTrans > 0 the scan stops after that
// many records. At the end "Num strings read" and the count are written, without a line end.
class DbIter : public RecordSource {
 public:
  // Opens the binary record file (id 8221 when it cannot be opened) or the first data file
  // (ids 8221, 8222, 8223 of DataFileScan).
  explicit DbIter(ParFile& parFile);
  ~DbIter() override;

  // The next accepted cell record (the iterator's own buffer, valid until the next call), or
  // nullptr at the end.
  const char* next() override;

  size_t recLen() const { return recLen_; }
  int numDims() const { return numDims_; }
  // Records delivered so far.
  int64_t count() const { return count_; }

 private:
  struct DimInfo {
    Dimension* dimension;
    const Hierarchy* checked;  // first hierarchy when it has a file: keys must have a node
  };

  bool nextText();
  bool nextBinary();
  void openScan(int fileIndex);
  void reportEnd();
  [[noreturn]] void unknownMember(const char* text, size_t length);
  [[noreturn]] void badBinaryMember(int dim, int32_t member);
  [[noreturn]] void valueOutOfRange(const std::string& file, int64_t record,
                                    const std::string& text);

  ParFile& parFile_;
  int numDims_;
  size_t recLen_;
  std::vector<DimInfo> dims_;
  int64_t limit_;
  int64_t count_ = 0;
  int64_t binaryRecords_ = 0;  // binary records read, accepted or not
  bool ended_ = false;
  // Text mode.
  int fileIndex_ = -1;
  std::unique_ptr<DataFileScan> scan_;
  // Binary mode.
  FileHandle binary_;
  std::unique_ptr<RecordReader> binaryReader_;
  std::vector<char> record_;   // the current cell record
  std::vector<int32_t> refs_;  // its member numbers, for the constraints of binary records
};

// Reads a file of cell records from the start. The owner of the file deletes it when it is
// destroyed; a reader that does not own it only closes its descriptor.
class FileIterNode : public RecordSource {
 public:
  // Opens the file for reading; failure writes "FileIterNode:: open failed : " and the name as
  // a line and raises 8200 with "FileIterNode:: open failed : ".
  FileIterNode(const std::string& fileName, int numDims, bool ownsFile);
  ~FileIterNode() override;
  FileIterNode(const FileIterNode&) = delete;
  FileIterNode& operator=(const FileIterNode&) = delete;

  // The next record, or nullptr at the end (also when the member numbers of a last record are
  // cut short). A record whose value is missing closes the file and raises 8200 with
  // "FileIterNode::read failed".
  const char* next() override;
  // Starts again at the first record.
  void rewind();

  const std::string& fileName() const { return fileName_; }
  size_t recLen() const { return recLen_; }

 private:
  std::string fileName_;
  int numDims_;
  size_t recLen_;
  bool ownsFile_;
  FileHandle file_;
  std::unique_ptr<RecordReader> reader_;
};

// Orders cell records by the member numbers of dimension 0, 1, ... as signed 32-bit integers.
using CellKeyComparator = Int32KeyComparator;

// The sorted input of a cube, built on the first request and kept until the cube goes.
class DataCursor : public CubeData {
 public:
  // `spaceDir`: the directory of the sorted file and the sort's runs ("" = the system's
  // temporary directory).
  explicit DataCursor(ParFile& parFile, std::string spaceDir = "")
      : parFile_(parFile), spaceDir_(std::move(spaceDir)) {}
  ~DataCursor() override;

  // The cube's data cursor, attached to the cube on first use; `spaceDir` as above, taken when
  // the cursor is made.
  static DataCursor& of(Cube& cube, const std::string& spaceDir = "");

  // On the first call reads all input with a DbIter and sorts it (16 MB budget, key order of
  // all dimensions, equal keys kept) into a new temporary file in the space directory; later
  // calls do nothing.
  void open();
  bool isOpen() const { return static_cast<bool>(sorted_); }
  // A new reader over the sorted records (opens the data first). Readers are independent.
  std::unique_ptr<FileIterNode> newIterator();
  // The reader that owns the sorted file (opens the data first).
  FileIterNode& sorted();

  int numDims() const { return parFile_.schema().numDimensions(); }
  // Statistics of the input sort.
  const SortStats& sortStats() const { return stats_; }
  int64_t numRecords() const { return stats_.recordsOut; }

 private:
  ParFile& parFile_;
  std::string spaceDir_;
  std::unique_ptr<FileIterNode> sorted_;
  SortStats stats_;
};
