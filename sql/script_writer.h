// The whole computation of exception detection as one SQL script over a fact table: the
// lattice of group-bys, the fit sweep by sweep as CREATE TABLE ... AS steps, and the scores.
// The script leaves the table <prefix>result with the rows of the kernel's result file.
#pragma once

#include <ostream>
#include <string>

#include "cube_desc.h"
#include "dialect.h"

namespace siftsql {

struct ScriptOptions {
  std::string prefix = "sift_";  // of every table the script creates (and drops first)
  // Also the table <prefix>boundary: every cell whose level turns on float rounding (its
  // score next to the threshold or to a level boundary), members as in the result.
  bool boundaryRows = false;
};

// Writes the script; throws std::invalid_argument for a cube without dimensions or a
// dimension without level columns.
void writeScript(const CubeDesc& cube, const FitSettings& fit, const Dialect& dialect,
                 const ScriptOptions& options, std::ostream& out);

}  // namespace siftsql
