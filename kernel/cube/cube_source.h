// What the cube computation reads from the schema and the input: the shape of every dimension's
// first hierarchy, the parent links that key mappings climb, display names for output, and
// the level-0 cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cube/agg_info.h"
#include "storage/str_array.h"

class Cube;

class CubeSource {
 public:
  virtual ~CubeSource() = default;

  virtual int numDimensions() const = 0;
  // Level count of the dimension's first hierarchy, "All" included.
  virtual int32_t levelCount(int d) const = 0;
  virtual std::string dimensionName(int d) const = 0;
  // Highest member number in use (members are numbered from 1).
  virtual uint32_t numMembers(int d) const = 0;
  // First parent of the member in the dimension's first hierarchy; 0 when it has none.
  virtual uint32_t parent(int d, uint32_t member) const = 0;
  virtual std::string displayName(int d, uint32_t member) const = 0;
  // The level-0 cells from the start: records of one 32-bit member number per dimension and a
  // 32-bit float value.
  virtual std::unique_ptr<RecordSource> openCells() = 0;
  // Whether openCells delivers the cells sorted by the member numbers of dimension 0, 1, ...
  virtual bool cellsSorted() const { return false; }

  CubeShape shape() const {
    CubeShape s;
    for (int d = 0; d < numDimensions(); ++d) s.levelCounts.push_back(levelCount(d));
    return s;
  }
};

// The kernel's cube: the schema of the parameter file and its sorted input cells, sorted into
// `spaceDir` ("" = the system's temporary directory).
std::unique_ptr<CubeSource> newCubeSource(Cube& cube, const std::string& spaceDir = "");
