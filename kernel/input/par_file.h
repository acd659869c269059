// The kernel parameter file: version, schema section, data section and constraints.
//
// The file is a stream of white-space separated words (at most 255 characters each) except for
// file paths, which are whole lines:
//
//   <label> 1.2            (or 1.1, which has no data-type line)
//   <label> ZORFILE
//   ... Schema-Parameters
//   <label> <number of dimensions>
//   per dimension: <name> <number of hierarchies>
//     per hierarchy: <name> <record limit> [file description when the limit is not 0]
//   ... Data-Parameters
//   <label> <MaxTrans>
//   binaryData <record file>  |  <word> <label> <number of files> <file description>...
//   [Constraints <slots> (<field index> <lower> <upper>)...]
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/file_desc.h"
#include "input/par_word.h"
#include "input/schema.h"

// Longest binary record file name.
inline constexpr size_t kMaxBinaryNameLen = 1023;

// Bounds on member fields of data records: a record passes when every member field that has a
// bound reads (as a decimal integer) within it, both ends inclusive.
class Constraints {
 public:
  struct Bound {
    bool set = false;
    int64_t lower = 0;
    int64_t upper = 0;
  };

  Constraints() = default;
  explicit Constraints(size_t slots) : bounds_(slots) {}

  bool empty() const { return numSet_ == 0; }
  size_t numSlots() const { return bounds_.size(); }
  const Bound& bound(size_t field) const { return bounds_[field]; }
  void set(size_t field, int64_t lower, int64_t upper);

  // Text record: values[i] is member field i (as DataFileScan delivers it).
  bool accepts(const char* const* values, int count) const;
  // Binary record: the member references as read.
  bool accepts(const int32_t* refs, int count) const;

  // Leading white space skipped, optional sign, digits up to the first other character; text
  // with no number reads as 0.
  static int64_t textToInt(const char* text);

 private:
  std::vector<Bound> bounds_;
  size_t numSet_ = 0;
};

// The parsed parameter file with everything it names: the schema (dimensions, hierarchies read
// from their files), MaxTrans, the data file descriptions or the binary record file, and the
// constraints.
class ParFile {
 public:
  // Reads the whole file. Failures: 8220 (cannot be opened), 8218 (wrong version or data type,
  // a section word or number missing), 8219 (a field description), 8200 (over-long words,
  // values out of range), and the ids of the hierarchy files' scans.
  explicit ParFile(const std::string& fileName);
  ~ParFile();
  ParFile(const ParFile&) = delete;
  ParFile& operator=(const ParFile&) = delete;

  const std::string& fileName() const { return fileName_; }
  const std::string& version() const { return version_; }
  // "ZORFILE" for version 1.2, empty for 1.1.
  const std::string& dataType() const { return dataType_; }

  Schema& schema() { return *schema_; }
  const Schema& schema() const { return *schema_; }

  // Largest number of data records to read; <= 0 means all.
  int64_t maxTrans() const { return maxTrans_; }
  // The data-mode word ("binaryData", "asciiData", ...).
  const std::string& dataMode() const { return dataMode_; }
  bool binaryData() const { return binary_; }
  const std::string& binaryFileName() const { return binaryFileName_; }
  int numDataFiles() const { return static_cast<int>(dataFiles_.size()); }
  const FileDesc& dataFile(int i) const { return *dataFiles_[i]; }

  const Constraints& constraints() const { return constraints_; }

 private:
  void readVersion(std::istream& in);
  void readDataSection(std::istream& in);
  void readConstraints(std::istream& in);

  std::string fileName_;
  std::string version_;
  std::string dataType_;
  std::unique_ptr<Schema> schema_;
  int64_t maxTrans_ = 0;
  std::string dataMode_;
  bool binary_ = false;
  std::string binaryFileName_;
  std::vector<std::unique_ptr<FileDesc>> dataFiles_;
  Constraints constraints_;
};
