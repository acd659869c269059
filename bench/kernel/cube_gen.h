// Deterministic synthetic cubes in the kernel's input formats, for benchmarks.
//
// A cube has d row dimensions. Dimension i has a balanced hierarchy: its fan-outs (children per
// member, top first) give the levels, so fan-outs {10, 10, 20} mean 10 families of 10 groups of
// 20 items: 2000 leaves. With a top member (the default) the families sit under one member of
// their own, which the kernel counts as a level beside "All": hierarchy records of four
// six-column fields (leaf, group, family, top member), five levels per dimension. Without one
// the families sit directly under "All": records of three fields, four levels per dimension.
// Every name gets an item number as the driver's name dictionary gives them: the d dimension
// names first (1 ... d), the measure name (d + 1), then the members of each dimension in
// outline order, each level from the top down.
//
// Cells: N distinct level-0 cells drawn without repetition from the product of the leaf sets
// by a keyed permutation (so the data file is in no particular order). The value of a cell is
// 100 times one effect per dimension (a factor between 0.5 and 2 per leaf, fixed by the seed)
// times noise exp(g * 0.1) with g roughly normal; it is written with two decimals.
//
// With `realistic` the effects, noise and planted factors differ (see CubeShape::realistic).
//
// Planted deviations: with D deviations, deviation j (0 ... D-1) is the cell generated at
// position floor((j + 0.5) * N / D); its value is multiplied by the factor when j is even and
// divided by it when j is odd. They are listed in the planted file, one line per deviation:
// the member item numbers of the cell, the factor applied, the value written.
//
// Files (in the output directory, "\r\n" line ends counted in every record length):
//   par_<name>       kernel parameter file, version 1.2, exactly as the driver writes it
//   hier_<name>_<i>  hierarchy file of dimension i
//   dat_<name>       data file: per dimension the item number in 6 columns and a blank, the
//                    value right-aligned in 15 columns, "\r\n"
//   planted_<name>   the planted deviations ("\n" line ends)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cubegen {

struct CubeShape {
  std::string dir = ".";
  std::string name = "cube";
  // Fan-outs per dimension, top level first. Empty: a default palette for `dims` dimensions.
  std::vector<std::vector<int>> fanouts;
  // Whether each dimension's first level sits under one top member (false: under "All").
  bool topMember = true;
  int dims = 4;
  int64_t cells = 1000000;
  uint64_t seed = 1;
  int deviations = 0;
  double factor = 10.0;
  // Values that look like real data: heavy-tailed leaf effects (Pareto, tail index 1.25), a
  // trend and a twelve-step season along the last dimension, noise whose size depends on the
  // cell's series (the leaves of all dimensions but the last; sigma 0.05 to 0.4), and planted
  // factors of at least exp(4 sigma) of the planted cell's series.
  bool realistic = false;
};

struct CubeFiles {
  std::string parFile;
  std::string dataFile;
  std::vector<std::string> hierarchyFiles;
  std::string plantedFile;
  int64_t cells = 0;
  int64_t dataBytes = 0;
  std::vector<int64_t> leaves;   // per dimension
  std::vector<int64_t> members;  // per dimension, the top member (if any) included
};

// The default fan-outs of dimension i (products, markets, time, channels, ... in turn).
std::vector<int> defaultFanouts(int dimension);

// Writes the cube's files. Throws std::runtime_error for an impossible shape (more cells than
// the leaf product, item numbers beyond six digits) or a failed write.
CubeFiles generateCube(const CubeShape& shape);

}  // namespace cubegen
