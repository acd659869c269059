// What siftsql needs to know about a cube: the fact table with one column per level of every
// dimension and one measure column, and the fit settings the kernel would run with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace siftsql {

// One dimension: its level columns in the fact table, coarsest first (the level just below
// "All" first, the leaf level last). A dimension of n columns has the kernel's level count n + 1.
struct DimDesc {
  std::string name;
  std::vector<std::string> levelColumns;
};

struct CubeDesc {
  std::string factTable;
  std::string measure;
  std::vector<DimDesc> dims;
};

// The fit and scoring settings, as the kernel's options name them.
struct FitSettings {
  bool robust = false;          // "-robust": every effect the median of its group's residuals
  int32_t sweeps = 1;           // "-maxIter": passes over every depth below the most detailed
  float thres = 0;              // "-thres": a fixed threshold; 0 means the fraction decides
  float thresPercent = 0;       // "-thresPercent" as a fraction; 0 means 0.001
  bool scaleFromFinal = false;  // the scale from the final residuals instead of the first sweep
  // The robust fit's smallest group fitted by its own median alone (0: every group). A smaller
  // group of n cells takes (n * its median + (minGroup - n) * the median of the whole finer
  // node) / minGroup.
  int32_t robustMinGroup = 0;
};

// Parses "NAME=COL1,COL2,..." (coarsest column first) into a dimension; an empty name or no
// column throws std::invalid_argument.
DimDesc parseDim(const std::string& text);

}  // namespace siftsql
