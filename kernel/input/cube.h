// The metadata interface over a parsed parameter file, and the Cube model built through it.
//
// Handles name cubes, dimensions, hierarchies, levels and members. Kinds of the count and handle
// queries:
//   0  cube        -> its dimensions
//   1  dimension   -> its hierarchies
//   2  hierarchy   -> its levels
//   3  level       -> its members
//   4  member      -> its dimension (always 1)
//   5  member      -> its parents in the context hierarchy
// Kinds 6 to 11 write "... Not yet implemented" to the kernel output stream and give no result;
// other kinds give no result silently. Both queries report success (0) in every case; a handle
// of the wrong type for its kind, or indices out of range, fail with id 8200.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "input/par_file.h"
#include "input/schema.h"

struct MetaHandle {
  enum Type : uint8_t { kNone, kCube, kDimension, kHierarchy, kLevel, kMember };

  Type type = kNone;
  const void* object = nullptr;  // ParFile, Dimension, Hierarchy or Level; Dimension for members
  uint32_t member = 0;           // member number (kMember)

  static MetaHandle of(const ParFile& cube) { return {kCube, &cube, 0}; }
  static MetaHandle of(const Dimension& d) { return {kDimension, &d, 0}; }
  static MetaHandle of(const Hierarchy& h) { return {kHierarchy, &h, 0}; }
  static MetaHandle of(const Level& l) { return {kLevel, &l, 0}; }
  static MetaHandle ofMember(const Dimension& d, uint32_t number) { return {kMember, &d, number}; }

  const ParFile* cube() const;
  const Dimension* dimension() const;
  const Hierarchy* hierarchy() const;
  const Level* level() const;
  const Member* memberOf() const;
};

// Reads the parameter file with its schema (all ids of ParFile).
std::unique_ptr<ParFile> metaOpenCube(const std::string& parFileName);
// Releases everything the cube holds.
void metaCloseCube(std::unique_ptr<ParFile> cube);

// Count of the objects of `kind` under `object` into *count (left alone for kinds without a
// result). Returns 0.
int OLAPGetMetaDataCount(const MetaHandle& object, const MetaHandle& context, int kind,
                         int32_t* count);
// Handles `first` .. `first + number - 1` of the objects of `kind` under `object` into out[].
// Returns 0.
int OLAPGetMetaDataHandle(const MetaHandle& object, const MetaHandle& context, int kind,
                          int32_t first, int32_t number, MetaHandle* out);
// Copies the object's name (dimension, hierarchy or level name, member display name), cut to
// bufferSize - 1 bytes and zero-terminated, into buffer; returns its length.
int32_t metaGetName(const MetaHandle& handle, char* buffer, int32_t bufferSize);

// Something a later stage attaches to the cube and the cube owns: the input scan's data cursor.
class CubeData {
 public:
  virtual ~CubeData() = default;
};

struct CubeLevel {
  const Level* handle;
  std::string name;
  int32_t numMembers;
};

struct CubeHierarchy {
  const Hierarchy* handle;
  std::string name;
  std::vector<CubeLevel> levels;  // level 0 (leaves) first, "All" last
};

struct CubeDimension {
  Dimension* handle;
  std::string name;
  std::vector<CubeHierarchy> hierarchies;
};

// The model of the schema that the analysis reads: per dimension its hierarchies, per hierarchy
// its levels with their member counts (taken when the cube is opened, before any data are
// read). The cube owns the parsed parameter file and the data cursor.
class Cube {
 public:
  // Opens the cube (reads the parameter file and the hierarchy files).
  explicit Cube(const std::string& parFileName);
  ~Cube();
  Cube(const Cube&) = delete;
  Cube& operator=(const Cube&) = delete;

  // The parameter file name.
  const std::string& name() const { return name_; }
  int numDimensions() const { return static_cast<int>(dimensions_.size()); }
  const CubeDimension& dimension(int d) const { return dimensions_[d]; }

  ParFile& parFile() { return *parFile_; }
  const ParFile& parFile() const { return *parFile_; }
  Schema& schema() { return parFile_->schema(); }
  const Schema& schema() const { return parFile_->schema(); }

  // The data cursor: nullptr until the input scan attaches it; released before the schema.
  CubeData* data() const { return data_.get(); }
  void setData(std::unique_ptr<CubeData> data) { data_ = std::move(data); }

 private:
  std::string name_;
  std::unique_ptr<ParFile> parFile_;
  std::vector<CubeDimension> dimensions_;
  std::unique_ptr<CubeData> data_;
};

// The schema statistics of a run:
//   Cube Name <parameter file>
//   Number of dimension <n>
//    Dimension <d> <name>
//     Hierarchy <h> number of levels <levels>
//       Level <l> number of members <members>      (every level but "All")
void printSchemaStatistics(const Cube& cube, std::ostream& out);
