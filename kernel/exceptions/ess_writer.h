// The "-ess" exception file: a self-describing tab-separated table of the exception cells.
//
//   line 1:  "#varsift-ess 1"
//   line 2:  the cube-by dimension names, then "Node", "Self-exception", "Score", "Measure",
//            "Expected-value", all separated by tabs
//   further: one line per exception cell: per dimension the member ("ALL" when the cell is
//            aggregated over the dimension), the node's literal text, the level, the
//            standardized residual, the measure and the expected value
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kavf_file.h"

class EssOut {
 public:
  // Opens (replacing) the file; a file that cannot be written fails with id 8200 and
  // "EssOut: open file" after "Can not open file <name>" on `out`.
  // With `inExceptions` ("-summary") every line ends with one more column, "In-exception".
  EssOut(const std::string& fileName, const std::vector<std::string>& dimNames, std::ostream& out,
         bool inExceptions = false);
  // members: one per cube-by dimension, nullptr when aggregated.
  void write(const std::vector<const std::string*>& members, const std::string& node, int32_t level,
             float score, float measure, float expected, int32_t inException = 0);
  // Flushes and closes; a failed write fails with id 8214.
  void close();

 private:
  KAVFOFStream file_;
  bool inExceptions_;
};
